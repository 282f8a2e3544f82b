#include <windows.h>

#include <atomic>

#include "production/stop.h"

namespace kelvo::production {

namespace {

std::atomic<int> g_stop_signal{0};

// Made at first use, before the console handler that sets it is installed.
HANDLE StopEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

}  // namespace

void RequestStop(int signal_number) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal_number);
  if (StopEvent()) ::SetEvent(StopEvent());
}

bool StopRequested() {
  return g_stop_signal.load() != 0;
}

int StopSignal() {
  return g_stop_signal.load();
}

void WaitUnlessStopped(int ms) {
  if (StopEvent() && !StopRequested()) {
    ::WaitForSingleObject(StopEvent(), static_cast<DWORD>(ms));
  } else {
    ::Sleep(static_cast<DWORD>(ms));
  }
}

void AttachStop(SerialPort& port) {
  port.set_interrupt(StopEvent());
}

}  // namespace kelvo::production
