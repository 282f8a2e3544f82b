/*
 * Starts the program: opens closed standard streams, parses the command line, then runs the window
 * until it ends.
 */
#include "app/programmer_app.h"
#include "base/std_streams.h"

int main(int argc, char** argv) {
  kelvo::OpenClosedStandardStreams();
  ProgrammerOptions options;
  int status = 0;
  if (!ParseProgrammerOptions(argc, argv, options, &status)) return status;
  CKelvo_ProgrammerApp app(argc, argv, std::move(options));
  return app.InitInstance();
}
