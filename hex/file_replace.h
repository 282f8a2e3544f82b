#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "hex/hex_file.h"

namespace kelvo {

// Asked while a save or an append waits (for a pipe's reader, or for room in the pipe): true
// ends the wait, and the save fails with EINTR. Empty: wait as long as it takes.
using StopCheck = std::function<bool()>;

// The most bytes of an old file kept to put back should writing it in place fail.
inline constexpr size_t kMaxKeptBytes = 16 * 1024 * 1024;

// Takes one piece of a file's content; false when it could not be written.
using ByteWriter = std::function<bool(const char* data, size_t size)>;

// Saves the bytes that produce hands to its writer at path, under WriteHexFile's rules: a
// complete temporary file beside the target replaces it in one step, so a failed save never
// costs the file that was there; a write-protected file is refused; devices and pipes, and a
// writable file in a folder that cannot take the temporary, are written in place; links are
// followed, but not one that another user planted in a shared folder. Returns Ok, CreateError
// or WriteError, with the system's reason (an errno value) in error_number.
// durable: the bytes reach the disk before the rename, and the rename before the return, so
// that not even a power cut leaves a broken file. A derived file (a raw image made from a HEX
// file for a look or a comparison) may skip that wait; the old file is still replaced only by
// a complete one.
HexResult SaveFileSafely(const std::string& path,
                         const std::function<bool(const ByteWriter&)>& produce, int* error_number,
                         const StopCheck& stop = {}, bool durable = true);

// Appends bytes to the file at path in one write, creating it, under the same rules for links,
// shared folders and protected files; a character device (a terminal) is also accepted. Returns
// 0 or the system's reason (an errno value).
int AppendToFile(const std::string& path, std::string_view bytes, const StopCheck& stop = {});

}  // namespace kelvo
