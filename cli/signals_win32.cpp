#include <windows.h>

#include <csignal>

#include "cli/signals.h"

namespace kelvo::cli {

namespace {

// Ctrl-C, Ctrl-Break, a closed console, a log-off or a shut-down: the run ends at the next
// command, as on SIGINT. Windows tells a console process of a log-off or a shut-down only while
// user32 is not in it: kelvo-flash.exe imports neither user32 nor setupapi, which loads it (the
// Windows tests check its imports).
BOOL WINAPI OnConsoleEvent(DWORD event) {
  RequestStop(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  // A closed console ends the process when this returns: give the run time to put the port back.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(2000);
  }
  return TRUE;
}

}  // namespace

void InstallStopSignals() {
  WaitUnlessStopped(0);  // the stop's event made before the handler may set it
  ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

}  // namespace kelvo::cli
