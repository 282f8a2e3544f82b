#pragma once

#include "link/serial_port.h"

namespace kelvo::cli {

// The signals that end a run: SIGINT, SIGTERM, SIGHUP (the terminal went away), SIGPIPE (the
// reader of stdout went away) and SIGQUIT. Each ends a job at the next command
// boundary, wakes any wait, and makes the exit status 128 + the signal's number. Installed
// without SA_RESTART, so a blocking call returns EINTR and its caller looks at StopRequested.
void InstallStopSignals();
bool StopRequested();
// The first stop signal received; 0 when none.
int StopSignal();
// Waits up to ms milliseconds, or less when a stop is requested.
void WaitUnlessStopped(int ms);
// Makes every blocking wait of the port's transfers end at once when a stop is requested.
void AttachStop(SerialPort& port);
#ifndef _WIN32
// Readable once a stop has been requested: waits poll it beside their own descriptor.
int StopFd();
#endif
// The same stop as the signal would cause, for a condition found another way (EPIPE on stdout
// while SIGPIPE is ignored).
void RequestStop(int signal_number);
// The stop a reader of stdout that went away stands for: SIGPIPE's number, also on a system that
// has no such signal.
inline constexpr int kStdoutClosed = 13;

}  // namespace kelvo::cli
