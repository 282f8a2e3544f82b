#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::production {

// Far beyond any file for this instrument: its whole flash as HEX is 622667 bytes.
inline constexpr size_t kMaxInputBytes = 16 * 1024 * 1024;

// Reads a whole input (a file, a pipe, a FIFO, a device) into out, at most max_bytes, in
// bounded memory. A stop request ends every wait, also the wait for a FIFO's writer. Returns 0,
// EFBIG when the input is larger, EINTR when stopped, or the system's errno.
int ReadInput(const std::string& path, size_t max_bytes, std::vector<uint8_t>& out);

}  // namespace kelvo::production
