#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "production/stop.h"

namespace kelvo::production {

namespace {

std::atomic<int> g_stop_signal{0};

// Made at first use, before any signal handler that writes it is installed.
int StopEvent() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

}  // namespace

void RequestStop(int signal_number) {
  // Async-signal-safe: an atomic and a write.
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal_number);
  const uint64_t one = 1;
  if (::write(StopEvent(), &one, sizeof one) < 0) {
    // The counter is full only after 2^64 stops; the descriptor is readable anyway.
  }
}

bool StopRequested() {
  return g_stop_signal.load() != 0;
}

int StopSignal() {
  return g_stop_signal.load();
}

int StopFd() {
  return StopEvent();
}

void WaitUnlessStopped(int ms) {
  // After a stop the descriptor stays readable: then this is a plain sleep.
  pollfd p{StopRequested() ? -1 : StopEvent(), POLLIN, 0};
  ::poll(&p, 1, ms);
}

void AttachStop(SerialPort& port) {
  port.set_interrupt(StopEvent());
}

}  // namespace kelvo::production
