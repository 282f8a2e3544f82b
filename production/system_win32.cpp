#include <windows.h>

#include "link/line_state_win32.h"
#include "production/system.h"

namespace kelvo::production {

// Windows has no call for it through the COM port: the adapter's driver keeps it in the port's
// advanced settings.
const char* const kLatencyMend =
    "set the adapter's Latency Timer to 1 ms: Device Manager, the port's Properties, Port "
    "Settings, Advanced";

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  return ::GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

bool IsStream(const std::string& path, FILE* f) {
  // Windows has no name for a process's standard streams but CONOUT$, a console.
  (void)path;
  (void)f;
  return false;
}

bool SameDevice(const std::string& a, const std::string& b) {
  return PortDeviceName(a) == PortDeviceName(b);  // COM5, com5, \\.\COM5 and COM5: are one port
}

std::string FolderOthersMayChange(const std::string&) {
  return {};
}

bool IsFifo(const std::string&) {
  return false;  // Windows has no FIFO in its file system
}

}  // namespace kelvo::production
