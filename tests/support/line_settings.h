#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace kelvo::test {

// The line settings of a serial device as another program would find them.
inline termios LineSettings(const std::string& path) {
  termios t{};
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ::tcgetattr(fd, &t);
  ::close(fd);
  return t;
}

inline speed_t LineSpeed(const std::string& path) {
  const termios t = LineSettings(path);
  return ::cfgetospeed(&t);
}

// Leaves the line as another program might have: 9600 baud, two stop bits.
inline void SetOtherProgramsSettings(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfsetospeed(&t, B9600);
  ::cfsetispeed(&t, B9600);
  t.c_cflag |= CSTOPB;
  ::tcsetattr(fd, TCSANOW, &t);
  ::close(fd);
}

}  // namespace kelvo::test
