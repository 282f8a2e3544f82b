#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace kelvo::test {

// A bare pseudo-terminal: the test plays the device on the master side.
class PtyPair {
 public:
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master_);
    ::unlockpt(master_);
    char name[128] = {};
    ::ptsname_r(master_, name, sizeof name);
    path_ = name;
    // Keep the slave open so the line stays up between the port's opens.
    keep_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PtyPair() {
    ::close(keep_);
    if (master_ >= 0) ::close(master_);
  }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // The device goes away: the port's side sees a hang-up.
  void CloseMaster() {
    ::close(master_);
    master_ = -1;
  }
  // The slave's settings as any program would see them.
  termios Settings() const {
    termios t{};
    ::tcgetattr(keep_, &t);
    return t;
  }
  void Apply(const termios& t) const { ::tcsetattr(keep_, TCSANOW, &t); }

 private:
  int master_ = -1;
  int keep_ = -1;
  std::string path_;
};

}  // namespace kelvo::test
