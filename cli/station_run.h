#pragma once

#include "production/options.h"

namespace kelvo::cli {

// kelvo-flash station: slots from the station file, one unit per scan on standard input (and
// from the page with --http), each slot on its own, on a screen of its own on a terminal.
// Returns the exit status: 0 when every unit passed, 1 otherwise, 128 + N when stopped by
// signal N.
int RunStation(const production::StationOptions& o);

}  // namespace kelvo::cli
