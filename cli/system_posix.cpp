/*
 * Answers questions about streams, paths and the host with POSIX calls. A failed call turns into a
 * plain fallback (false, 80 columns, an empty name), so no errno reaches the caller.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/system.h"

namespace kelvo::cli {

const char* const kPortExample = "/dev/ttyUSB0";
const char* const kStopStatuses =
    "128 + N ended by signal N (130 Ctrl-C, 129 SIGHUP, 141 SIGPIPE, 143 SIGTERM)";
const bool kPortsWithLinuxColumns = true;

bool IsTerminal(FILE* f) {
  return ::isatty(::fileno(f));
}

int TerminalColumns(FILE* f) {
  winsize size{};
  if (::ioctl(::fileno(f), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string HostName() {
  char name[256] = {};
  // The last byte is held back and stays zero, so a name cut off at 255 bytes still ends.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool SameDevice(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Two nodes made for one device differ in inode but share st_rdev; inodes decide for everything
  // else.
  if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsStream(const std::string& path, FILE* f) {
  struct stat sp {
  }, sf{};
  if (::stat(path.c_str(), &sp) != 0 || ::fstat(::fileno(f), &sf) != 0) return false;
  // Two opens of one terminal are one device, but a terminal never takes a HEX file anyway.
  return sp.st_dev == sf.st_dev && sp.st_ino == sf.st_ino;
}

}  // namespace kelvo::cli
