#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "cli/signals.h"

namespace kelvo::cli {

namespace {

std::atomic<int> g_stop_signal{0};
int g_stop_fd = -1;

void OnStopSignal(int signal_number) {
  RequestStop(signal_number);
}

}  // namespace

void RequestStop(int signal_number) {
  // Async-signal-safe: an atomic and a write.
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal_number);
  if (g_stop_fd >= 0) {
    const uint64_t one = 1;
    if (::write(g_stop_fd, &one, sizeof one) < 0) {
      // The counter is full only after 2^64 stops; the descriptor is readable anyway.
    }
  }
}

void InstallStopSignals() {
  if (g_stop_fd < 0) g_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking open or read returns EINTR
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaction(s, &action, nullptr);
  // A file size limit reached is a failed write (EFBIG) that the caller reports, such as a
  // record the log could not take (exit 4), not the end of the run.
  signal(SIGXFSZ, SIG_IGN);
}

bool StopRequested() {
  return g_stop_signal.load() != 0;
}

int StopSignal() {
  return g_stop_signal.load();
}

int StopFd() {
  return g_stop_fd;
}

void WaitUnlessStopped(int ms) {
  // After a stop the descriptor stays readable: then this is a plain sleep.
  pollfd p{StopRequested() ? -1 : g_stop_fd, POLLIN, 0};
  ::poll(&p, 1, ms);
}

void AttachStop(SerialPort& port) {
  port.set_interrupt(g_stop_fd);
}

}  // namespace kelvo::cli
