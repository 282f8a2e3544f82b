#include "cli/commands.h"
#include "link/std_streams.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  kelvo::OpenClosedStandardStreams();
#endif
  return kelvo::cli::Main(argc, argv);
}
