#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "hex/hex_file.h"

namespace kelvo {

// Takes one piece of a file's content; false when it could not be written.
using ByteWriter = std::function<bool(const char* data, size_t size)>;

// Saves the bytes that produce hands to its writer at path, under WriteHexFile's rules: a
// complete temporary file beside the target replaces it in one step, so a failed save never
// costs the file that was there; a write-protected file is refused; devices and pipes, and a
// writable file in a folder that cannot take the temporary, are written in place; links are
// followed, but not one that another user planted in a shared folder. Returns Ok, CreateError
// or WriteError, with the system's reason (an errno value) in error_number.
HexResult SaveFileSafely(const std::string& path,
                         const std::function<bool(const ByteWriter&)>& produce, int* error_number);

}  // namespace kelvo
