#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "base/prefault.h"
#include "production/read_input.h"
#include "production/stop.h"

namespace kelvo::production {

int ReadInput(const std::string& path, size_t max_bytes, std::vector<uint8_t>& out) {
  out.clear();
  // A terminal or another device is no file to read firmware from, and opening a serial port
  // moves its modem lines (an instrument on it may reset); the null device reads as empty.
  struct stat before {};
  if (::stat(path.c_str(), &before) == 0 && S_ISCHR(before.st_mode) &&
      !(major(before.st_rdev) == 1 && minor(before.st_rdev) == 3)) {
    return ENOTSUP;
  }
  // Non-blocking, so that opening a FIFO never waits for its writer: poll does, with the stop.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return err;
  }
  // A file's size is known: one buffer of that size, mapped in at once, instead of a buffer that
  // doubles and copies itself while it grows.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<size_t>(st.st_size) <= max_bytes) {
    out.reserve(static_cast<size_t>(st.st_size));
    PrefaultForWrite(out.data(), out.capacity());
  }
  int result = 0;
  uint8_t chunk[64 * 1024];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {StopFd(), POLLIN, 0}};
    if (::poll(p, StopFd() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
      result = errno;
      break;
    }
    if (StopRequested()) {
      result = EINTR;
      break;
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      result = errno;
      break;
    }
    if (out.size() + static_cast<size_t>(got) > max_bytes) {
      result = EFBIG;
      break;
    }
    out.insert(out.end(), chunk, chunk + got);
  }
  ::close(fd);
  if (result != 0) out.clear();
  return result;
}

}  // namespace kelvo::production
