#include <windows.h>

// These need windows.h before them.
#include <io.h>

#include <cerrno>

#include "base/utf16_win32.h"
#include "cli/system.h"
#include "link/line_state_win32.h"
#include "link/serial_port.h"

namespace kelvo::cli {

const char* const kPortExample = "COM3";
const char* const kStopStatuses =
    "130 ended by Ctrl-C, 143 by Ctrl-Break or the console window closing";
const bool kPortsWithLinuxColumns = false;

bool IsTerminal(FILE* f) {
  return ::_isatty(::_fileno(f));
}

int TerminalColumns(FILE* f) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  if (::GetConsoleScreenBufferInfo(h, &info)) return info.srWindow.Right - info.srWindow.Left + 1;
  return 80;
}

bool DrawsScreens(FILE* f) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) return false;  // NUL, a pipe, a file
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// Through the C library, which writes the console's UTF-8 as the rest of the output does.
int WriteWhole(FILE* f, const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0) return 0;
  return errno != 0 ? errno : EIO;
}

}  // namespace kelvo::cli
