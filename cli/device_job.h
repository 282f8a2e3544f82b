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
// restore: finds the unit's backup in the log and writes it back on its port (o.ports: the one
// given, else its slot's in the station file, else the one it failed on). Returns the exit
// status.
int RunRestore(const DeviceOptions& o, const std::string& unit_id);
// Text on stderr as it is; a line said there behind "kelvo-flash: "; faults said there as they
// are found.
void WriteOnStderr(const std::string& text);
void Say(const std::string& text);
Faults SaidFaults();
// The exit status of a run over several ports: the worse of two, a stop (128 + signal) worst,
// then a failure, a lost record, a warning, success.
int WorseExit(int a, int b);

}  // namespace kelvo::cli
