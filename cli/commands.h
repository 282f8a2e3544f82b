#pragma once

namespace kelvo::cli {

// kelvo-flash: parses the command line and runs one command. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace kelvo::cli
