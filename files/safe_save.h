#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelvo {

// How a save or a check ended; the system's reason comes beside it as an errno value.
enum class SaveResult { Ok, CreateError, WriteError };

// Asked while a save or an append waits (for a pipe's reader, or for room in the pipe): true
// ends the wait, and the save fails with EINTR. Empty: wait as long as it takes.
using StopCheck = std::function<bool()>;

// The most bytes of an old file kept to put back should writing it in place fail.
inline constexpr size_t kMaxKeptBytes = 16 * 1024 * 1024;

// Takes one piece of a file's content; false when it could not be written.
using ByteWriter = std::function<bool(const char* data, size_t size)>;

// Saves the bytes that produce hands to its writer at path, under these rules: a
// complete temporary file beside the target replaces it in one step, so a failed save never
// costs the file that was there; a write-protected file is refused; devices and pipes, and a
// writable file in a folder that cannot take the temporary, are written in place; links are
// followed, but not one that another user planted in a shared folder. Returns Ok, CreateError
// or WriteError, with the system's reason (an errno value) in error_number.
// durable: the bytes reach the disk before the rename, and the rename before the return, so
// that not even a power cut leaves a broken file. A derived file (a raw image made from a HEX
// file for a look or a comparison) may skip that wait; the old file is still replaced only by
// a complete one.
// replace false: the file must be new; a name that exists, or appears while the bytes are
// written, is never replaced (EEXIST), so two writers can never take the same name (a backup).
// left_behind, when given, receives the path of the temporary file a failed save could not
// remove (on Windows, a program still holding it past every retry), for the error to name;
// empty when nothing was left.
SaveResult SaveFileSafely(const std::string& path,
                          const std::function<bool(const ByteWriter&)>& produce, int* error_number,
                          const StopCheck& stop = {}, bool durable = true, bool replace = true,
                          std::string* left_behind = nullptr);

// Appends bytes to the file at path in one write, creating it, under the same rules for links,
// shared folders and protected files; a character device (a terminal) is also accepted. The
// bytes land whole or not at all: a short write (a full disk, a size limit) is cut off again.
// Returns 0 or the system's reason (an errno value).
int AppendToFile(const std::string& path, std::string_view bytes, const StopCheck& stop = {});

// Where a save would go, for telling two paths apart before any is written.
struct FileTarget {
  uint64_t dir_dev = 0;
  uint64_t dir_ino = 0;
  std::string name;
  bool exists = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
};
// What a target is checked for: a save (SaveFileSafely), or an append (a log, which may also be
// a terminal).
enum class TargetUse { Save, Append };
// Checks, without writing anything, that the file at path could be created or written for
// that use: Ok, or CreateError with the system's reason in error_number.
SaveResult CheckFileTarget(const std::string& path, TargetUse use, FileTarget* where = nullptr,
                           int* error_number = nullptr);
// The same for WriteHexFile.
SaveResult CheckFileTarget(const std::string& path, FileTarget* where = nullptr,
                           int* error_number = nullptr);
// Checks that a file that steers what this program writes (a station file) may be read: not
// reached through a link that another user planted in a shared folder. 0 or an errno value.
int CheckSteeringFile(const std::string& path);
// Whether two checked targets name the same file.
bool SameFileTarget(const FileTarget& a, const FileTarget& b);

}  // namespace kelvo
