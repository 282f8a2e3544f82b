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

bool DrawsScreens(FILE* f) {
  return IsTerminal(f);
}

int TerminalColumns(FILE* f) {
  winsize size{};
  if (::ioctl(::fileno(f), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int WriteWhole(FILE* f, const std::string& text) {
  std::fflush(f);
  const int fd = fileno(f);
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    at += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace kelvo::cli
