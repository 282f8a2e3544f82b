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

}  // namespace kelvo::cli
