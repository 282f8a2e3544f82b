#include <signal.h>

#include "cli/signals.h"

namespace kelvo::cli {

namespace {

void OnStopSignal(int signal_number) {
  RequestStop(signal_number);
}

}  // namespace

void InstallStopSignals() {
  StopFd();  // made before any handler may write it
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking open or read returns EINTR
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaction(s, &action, nullptr);
  // A file size limit reached is a failed write (EFBIG) that the caller reports, such as a
  // record the log could not take (exit 4), not the end of the run.
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace kelvo::cli
