#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/sha256.h"

namespace kelvo::cli {

// What kelvo-flash needs of the operating system beyond the core; one file per system.

// Whether f is a terminal, and how many columns it has (80 when that is not known).
bool IsTerminal(FILE* f);
int TerminalColumns(FILE* f);
std::string HostName();
// Whether two names stand for one device or file (one a link to the other, or the same name).
bool SameDevice(const std::string& a, const std::string& b);
// Whether path names the file that f writes to (/dev/stdout, or the file it was redirected to).
bool IsStream(const std::string& path, FILE* f);
// kelvo-flash's words in this system's terms: a port's name for the help's examples, how a
// stop ends a run, and the ports table's columns (the adapter's latency timer and by-id link
// exist on Linux only).
extern const char* const kPortExample;
extern const char* const kStopStatuses;
extern const bool kPortsWithLinuxColumns;
}  // namespace kelvo::cli
