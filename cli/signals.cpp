/*
 * Turns SIGINT and SIGTERM into one atomic flag; the handler only stores to it, leaving the
 * reaction to whoever polls it.
 */
#include "cli/signals.h"

#include <signal.h>

namespace kelvo::cli {

std::atomic<bool> g_stop_requested{false};

namespace {
void OnStopSignal(int) {
  g_stop_requested = true;
}
}  // namespace

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace kelvo::cli
