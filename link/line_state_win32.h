#pragma once

#include <windows.h>

#include <string>

namespace kelvo {

// A port's name as the system knows it: "COM5" for COM5, com5, COM5: and \\.\COM5.
std::wstring PortDeviceName(const std::string& name);

// What the port applies over the line state the previous program left: 115200 8N1, binary, and
// no handshake of any kind (the bootloader's line has none: an inherited one stalls or corrupts
// the transfers, and fNull would drop the image's 0x00 bytes); every other field as found.
DCB AppliedLineState(const DCB& found);
// The timeouts the transfers rely on, whatever the previous program set: none at all, so that a
// read ends when all its bytes have come and never early with fewer (or none); the port bounds
// every wait itself.
COMMTIMEOUTS AppliedTimeouts();

}  // namespace kelvo
