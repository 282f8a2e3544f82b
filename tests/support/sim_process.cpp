/*
 * Starts programs by fork and exec and collects what they print. SimProcess leaves a simulator
 * running in the background: its stdout is a pipe read for the first line, and its stderr goes to
 * a temporary file that Log can reread until the destructor removes it. RunProgram waits for its
 * program to end and returns both streams by way of temporary files.
 */
#include "tests/support/sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvo::test {

namespace {

// The pointers reach into args, so args must outlive the result and stay unchanged. The closing
// null is how execv finds the end.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string ReadWhole(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// A new empty file in /tmp; its name.
std::string TempName() {
  char name[] = "/tmp/kelvo-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd >= 0) ::close(fd);
  return name;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args) {
  log_file_ = TempName();
  int out[2];
  if (::pipe(out) != 0) std::abort();
  std::vector<std::string> full = {SimProgram()};
  full.insert(full.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    const int err = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    ::close(out[0]);
    ::execv(full[0].c_str(), Argv(full).data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Blocks until a newline, or until end of file if the child exits first; that end arrives
  // because the parent has closed its own write end.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') path_ += c;
  ::close(out[0]);
  if (path_.empty()) std::fprintf(stderr, "kelvo-sim printed no device path: %s\n", Log().c_str());
}

SimProcess::~SimProcess() {
  Stop();
  ::unlink(log_file_.c_str());
}

int SimProcess::Stop() {
  // A second call, such as the destructor's after an explicit Stop, finds -1 here and signals
  // nothing.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A death by signal is counted as a shell does it: SIGTERM, 15, gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string SimProcess::Log() const {
  return ReadWhole(log_file_);
}

RunResult RunProgram(const std::vector<std::string>& argv) {
  const std::string out_file = TempName();
  const std::string err_file = TempName();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(argv[0].c_str(), Argv(argv).data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadWhole(out_file);
  r.err = ReadWhole(err_file);
  ::unlink(out_file.c_str());
  ::unlink(err_file.c_str());
  return r;
}

}  // namespace kelvo::test
