#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvo::test {

// The kelvo-sim built beside the tests.
std::string SimProgram();

// Runs the real kelvo-sim binary with the given arguments and reads the device path it prints.
// The process is stopped (SIGTERM, then waited for) when the object goes.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& path() const { return path_; }
  // Sends SIGTERM and waits; returns the exit status. The simulator saves its memory then.
  int Stop();
  // What the simulator wrote on stderr so far (with --verbose: one line a command).
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::string path_;
  std::string log_file_;
};

// Runs a program, waits for it, and returns its exit status; stdout and stderr are captured.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunProgram(const std::vector<std::string>& argv);

}  // namespace kelvo::test
