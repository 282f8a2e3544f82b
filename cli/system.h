#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvo::cli {

// What kelvo-flash needs of the operating system beyond the core; one file per system.

// Whether f is a terminal, and how many columns it has (80 when that is not known).
bool IsTerminal(FILE* f);
int TerminalColumns(FILE* f);
std::string HostName();
// Whether a serial device of that name is present now (an adapter may come later).
bool DeviceExists(const std::string& port);
// Whether two names stand for one device or file (one a link to the other, or the same name).
bool SameDevice(const std::string& a, const std::string& b);
// kelvo-flash's words in this system's terms: a port's name for the help's examples, how a
// stop ends a run, and the ports table's columns (the adapter's latency timer and by-id link
// exist on Linux only).
extern const char* const kPortExample;
extern const char* const kStopStatuses;
extern const bool kPortsWithLinuxColumns;
// The SHA-256 of the bytes, from the system's kept library; false when it failed.
bool Sha256(const uint8_t* data, size_t size, uint8_t digest[32]);
// The same in lower-case hex; empty when it failed.
inline std::string Sha256Hex(const uint8_t* data, size_t size) {
  uint8_t digest[32];
  if (!Sha256(data, size, digest)) return {};
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

}  // namespace kelvo::cli
