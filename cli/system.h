#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/sha256.h"
#include "production/system.h"

namespace kelvo::cli {

using namespace ::kelvo::production;

// What kelvo-flash needs of the operating system beyond the core; one file per system.

// Whether f is a terminal, and how many columns it has (80 when that is not known).
bool IsTerminal(FILE* f);
int TerminalColumns(FILE* f);
// Whether the terminal f writes to draws the station's screen (cursor moves, line erases):
// a terminal on Linux; on Windows a console that takes virtual-terminal sequences, turned on
// here (a console without them, or NUL, gets plain lines).
bool DrawsScreens(FILE* f);
// Writes text whole to f, beside its buffer where the system allows (so that a process whose
// stdout stopped taking text still ends: nothing is left in the buffer for the exit to write).
// 0, or the error that ended the write.
int WriteWhole(FILE* f, const std::string& text);
// kelvo-flash's words in this system's terms: a port's name for the help's examples, how a
// stop ends a run, and the ports table's columns (the adapter's latency timer and by-id link
// exist on Linux only).
extern const char* const kPortExample;
extern const char* const kStopStatuses;
extern const bool kPortsWithLinuxColumns;
}  // namespace kelvo::cli
