#include <windows.h>

// These need windows.h before them.
#include <bcrypt.h>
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

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  return ::GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

bool DeviceExists(const std::string& port) {
  wchar_t target[512];
  return ::QueryDosDeviceW(PortDeviceName(port).c_str(), target, 512) != 0;
}

bool SameDevice(const std::string& a, const std::string& b) {
  return PortDeviceName(a) == PortDeviceName(b);  // COM5, com5, \\.\COM5 and COM5: are one port
}

bool Sha256(const uint8_t* data, size_t size, uint8_t digest[32]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
    return false;
  }
  const bool ok = BCryptHash(algorithm, nullptr, 0, const_cast<uint8_t*>(data),
                             static_cast<ULONG>(size), digest, 32) == 0;
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

}  // namespace kelvo::cli
