#pragma once

#include <string>
#include <utility>
#include <vector>

#include "production/checks.h"
#include "production/options.h"

namespace kelvo::cli {

using namespace ::kelvo::production;

// write, read and verify: checks the files, runs one job on each port, and reports. Returns the
// exit status.
int RunDeviceJob(const DeviceOptions& o, JobKind kind);
// Text on stderr as it is, and notes said there behind "kelvo-flash: ".
void WriteOnStderr(const std::string& text);
Notes SaidNotes();
// The exit status of a run over several ports: the worse of two, a stop (128 + signal) worst,
// then a failure, a lost record, a warning, success.
int WorseExit(int a, int b);

}  // namespace kelvo::cli
