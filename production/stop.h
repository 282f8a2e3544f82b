#pragma once

#include "link/serial_port.h"

namespace kelvo::production {

// The stop of a run, whoever asks for it (a signal, a closed console, a closed stdout): every
// job ends at its next command boundary, every wait ends, and the exit status becomes
// 128 + the signal's number. Process-wide; the program decides what asks for it.
void RequestStop(int signal_number);
bool StopRequested();
// The first stop asked for; 0 when none.
int StopSignal();
// 128 + the signal that stopped the run, as a shell reports a signal's end.
inline int StoppedStatus() {
  return 128 + StopSignal();
}
// Waits up to ms milliseconds, or less when a stop is requested.
void WaitUnlessStopped(int ms);
// Makes every blocking wait of the port's transfers end at once when a stop is requested.
void AttachStop(SerialPort& port);
#ifndef _WIN32
// Readable once a stop has been requested: waits poll it beside their own descriptor.
int StopFd();
#endif
// The stop a reader of stdout that went away stands for: SIGPIPE's number, also on a system that
// has no such signal.
inline constexpr int kStdoutClosed = 13;

}  // namespace kelvo::production
