#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo {

// A file opened for reading in binary mode by its UTF-8 path: every byte as it is stored, with
// no line-end folding and no end-of-file character.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // False when the file cannot be opened, or is a folder.
  bool Open(const std::string& path);
  // Reads up to size bytes: how many, 0 at the end, -1 on an error.
  long Read(uint8_t* data, size_t size);
  // Why the last Open or Read failed, as an errno value.
  int error() const { return error_; }

 private:
  intptr_t handle_ = -1;
  int error_ = 0;
};

}  // namespace kelvo
