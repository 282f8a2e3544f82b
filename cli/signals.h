#pragma once

#include <atomic>

namespace kelvo::cli {

// Set by SIGINT and SIGTERM once InstallStopSignals has run.
extern std::atomic<bool> g_stop_requested;
void InstallStopSignals();

}  // namespace kelvo::cli
