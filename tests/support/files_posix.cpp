/*
 * Runs a callback in a forked child that has given up root, and carries the string it returns back
 * through a pipe. The parent reads to end of file before it waits for the child.
 */
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/files.h"

namespace kelvo::test {

std::string AsPlainUser(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return "skip";
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    std::string result;
    // Groups and gid go first: once setuid has dropped root, the process may no longer change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kPlainUid) != 0 || ::setuid(kPlainUid) != 0) {
      result = "could not become the plain user";
    } else {
      result = fn();
    }
    if (::write(p[1], result.data(), result.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(p[1]);
  std::string result;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the plain user's process failed";
  return result;
}

}  // namespace kelvo::test
