#include <windows.h>

#include <atomic>
#include <csignal>

#include "cli/signals.h"

namespace kelvo::cli {

namespace {

std::atomic<int> g_stop_signal{0};
HANDLE g_stop_event = nullptr;

// Ctrl-C, Ctrl-Break, a closed console, a log-off or a shut-down: the run ends at the next
// command, as on SIGINT.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  RequestStop(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  // A closed console ends the process when this returns: give the run time to put the port back.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(2000);
  }
  return TRUE;
}

}  // namespace

void RequestStop(int signal_number) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal_number);
  if (g_stop_event) ::SetEvent(g_stop_event);
}

void InstallStopSignals() {
  if (!g_stop_event) g_stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

bool StopRequested() {
  return g_stop_signal.load() != 0;
}

int StopSignal() {
  return g_stop_signal.load();
}

void WaitUnlessStopped(int ms) {
  if (g_stop_event && !StopRequested()) {
    ::WaitForSingleObject(g_stop_event, static_cast<DWORD>(ms));
  } else {
    ::Sleep(static_cast<DWORD>(ms));
  }
}

void AttachStop(SerialPort& port) {
  port.set_interrupt(g_stop_event);
}

}  // namespace kelvo::cli
