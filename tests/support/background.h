#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

namespace kelvo::test {

// kelvo-flash in the background, its stdout and stderr in files, so a test can act mid-run.
class Background {
 public:
  // piped_input: standard input is a pipe that Input writes and CloseInput ends.
  explicit Background(const std::vector<std::string>& argv,
                      const std::function<void()>& in_child = {}, bool piped_input = false)
      : out_(dir_.File("out")), err_(dir_.File("err")) {
    int input[2] = {-1, -1};
    if (piped_input && ::pipe2(input, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (piped_input) ::dup2(input[0], 0);
      ::dup2(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      if (in_child) in_child();
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (piped_input) {
      ::close(input[0]);
      input_ = input[1];
    }
  }
  ~Background() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until stdout (or stderr) holds text.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return WaitUntil([&] { return Out().find(text) != std::string::npos; }, limit);
  }
  bool WaitForErr(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return WaitUntil([&] { return Err().find(text) != std::string::npos; }, limit);
  }
  void Signal(int s) { ::kill(pid_, s); }
  // A line on the program's standard input (piped_input), as a scanner types it.
  bool Input(const std::string& line) {
    const std::string text = line + "\n";
    return input_ >= 0 && ::write(input_, text.data(), text.size()) == ssize_t(text.size());
  }
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The exit status, or -1 when it did not exit by itself within the limit.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  std::string Out() const { return test::ReadText(out_); }
  std::string Err() const { return test::ReadText(err_); }

 private:
  static bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  test::TempDir dir_;
  std::string out_, err_;
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace kelvo::test
