#pragma once

#include <cstdint>
#include <string>

#include "hex/hex_result.h"

namespace kelvo {

// Loads an Intel HEX file into image. On entry size is the image's capacity; positions 0 to
// capacity-1 are filled with 0xFF before the file is opened. On Ok, size becomes the highest
// loaded address plus one (0 when nothing was loaded); on any other result it keeps the capacity.
HexResult ReadHexFile(uint32_t& size, const std::string& path, uint8_t* image);

// Saves image[0..size) as an Intel HEX file: 32 data bytes a record, type-04 records only above
// 64 KiB, LF line ends, and ":00000001FF" last without a line end. Returns Ok, CreateError or
// WriteError. The target is replaced only by a complete file: on failure a file already at the
// path stays as it was.
HexResult WriteHexFile(const uint8_t* image, const std::string& path, uint32_t size);

}  // namespace kelvo
