#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/printable.h"
#include "base/system_error.h"
#include "files/safe_save.h"
#include "page/page_token.h"

namespace kelvo::page {

TokenFile ReadTokenFile(const std::string& file, std::string& text, std::string& why) {
  // Never through another user's link in a shared folder.
  if (const int err = CheckSteeringFile(file); err != 0 && err != ENOENT) {
    why = "cannot read the token " + Printable(file) + ": " + FileErrorText(err);
    return TokenFile::Refused;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return TokenFile::Missing;
    why = "cannot read the token " + Printable(file) + ": " + FileErrorText(errno);
    return TokenFile::Refused;
  }
  struct stat st {};
  char bytes[1024];
  const ssize_t n =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, bytes, sizeof bytes) : -1;
  ::close(fd);
  if (n < 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    why = "the token " + Printable(file) +
          " must be a file of yours that only you may read (chmod 600)";
    return TokenFile::Refused;
  }
  text.assign(bytes, static_cast<size_t>(n));
  return TokenFile::Read;
}

bool MakeTokenFile(const std::string& file, const std::string& text, std::string& why) {
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0 || ::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(out) != 0) {
    why = "cannot write the token " + Printable(file) + ": " + FileErrorText(errno);
    if (out >= 0) {
      ::close(out);
      ::unlink(file.c_str());
    }
    return false;
  }
  ::close(out);
  return true;
}

}  // namespace kelvo::page
