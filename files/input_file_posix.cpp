/*
 * Reads through one descriptor, held in handle_ from a successful Open until the destructor closes
 * it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/input_file.h"

namespace kelvo {

InputFile::~InputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool InputFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // st starts zeroed, so after a failed fstat it is no folder and errno is taken, before close
    // can change it.
    error_ = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

long InputFile::Read(uint8_t* data, size_t size) {
  ssize_t got;
  do {
    got = ::read(static_cast<int>(handle_), data, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) error_ = errno;
  return static_cast<long>(got);
}

}  // namespace kelvo
