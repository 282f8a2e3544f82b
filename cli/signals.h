#pragma once

namespace kelvo::cli {

// The signals that end a run: SIGINT, SIGTERM, SIGHUP (the terminal went away), SIGPIPE (the
// reader of stdout went away), SIGQUIT and SIGXFSZ. Each ends a job at the next command
// boundary, wakes any wait, and makes the exit status 128 + the signal's number. Installed
// without SA_RESTART, so a blocking call returns EINTR and its caller looks at StopRequested.
void InstallStopSignals();
bool StopRequested();
// The first stop signal received; 0 when none.
int StopSignal();
// Readable once a stop has been requested: waits poll it beside their own descriptor.
int StopFd();
// The same stop as the signal would cause, for a condition found another way (EPIPE on stdout
// while SIGPIPE is ignored).
void RequestStop(int signal_number);

}  // namespace kelvo::cli
