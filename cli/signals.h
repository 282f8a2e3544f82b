#pragma once

#include "production/stop.h"

namespace kelvo::cli {

using namespace ::kelvo::production;

// The signals that end a run: SIGINT, SIGTERM, SIGHUP (the terminal went away), SIGPIPE (the
// reader of stdout went away) and SIGQUIT. Each asks for the stop (production/stop.h): a job
// ends at the next command boundary, every wait ends, and the exit status is 128 + the
// signal's number. Installed without SA_RESTART, so a blocking call returns EINTR and its
// caller looks at StopRequested.
void InstallStopSignals();

}  // namespace kelvo::cli
