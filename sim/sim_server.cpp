#include "sim/sim_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "base/system_error.h"
#include "hex/hex_file.h"

namespace kelvo::sim {

namespace {
using Clock = std::chrono::steady_clock;
// One byte at 115200 baud 8N1: a start bit, eight data bits and a stop bit.
constexpr auto kByteTime = std::chrono::nanoseconds(86806);

struct TimedByte {
  Clock::time_point due;
  uint8_t value;
};
}  // namespace

SimServer::~SimServer() {
  if (slave_keep_ >= 0) ::close(slave_keep_);
  if (master_ >= 0) ::close(master_);
}

bool SimServer::Open(std::string* error) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    if (error) *error = std::string("cannot create a pseudo-terminal: ") + SystemWords(errno);
    return false;
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    if (error) *error = std::string("ptsname: ") + SystemWords(errno);
    return false;
  }
  path_ = name;
  slave_keep_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_keep_ < 0) {
    if (error) *error = std::string("cannot open ") + name + ": " + SystemWords(errno);
    return false;
  }
  // A raw line from the start, so nothing the device sends is echoed back to it.
  termios t{};
  ::tcgetattr(slave_keep_, &t);
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
  ::tcsetattr(slave_keep_, TCSANOW, &t);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  return true;
}

bool SimServer::SaveMemory() {
  bool ok = true;
  if (!options_.save_flash.empty()) {
    ok =
        WriteHexFile(device_.flash().data(), options_.save_flash, FlashSize) == HexResult::Ok && ok;
  }
  if (!options_.save_eeprom.empty()) {
    ok = WriteHexFile(device_.eeprom().data(), options_.save_eeprom, EepromSize) == HexResult::Ok &&
         ok;
  }
  return ok;
}

void SimServer::Serve(const std::atomic<bool>& stop) {
  const auto awake_at = Clock::now() + std::chrono::milliseconds(options_.boot_delay_ms);
  // Paced, each byte has the moment it is fully on the line: received bytes after the ones
  // before them, sent bytes after the byte they answer and after the ones sent before them.
  // The schedule is absolute, so a late wake-up never adds up across bytes.
  Clock::time_point rx_clock{};
  Clock::time_point tx_clock{};
  std::deque<TimedByte> outgoing;
  std::vector<uint8_t> answer;
  uint8_t input[4096];

  while (!stop.load()) {
    const auto now = Clock::now();
    // Send what is due.
    uint8_t due[4096];
    size_t count = 0;
    while (!outgoing.empty() && outgoing.front().due <= now && count < sizeof due) {
      due[count++] = outgoing.front().value;
      outgoing.pop_front();
    }
    size_t sent = 0;
    while (sent < count) {
      const ssize_t n = ::write(master_, due + sent, count - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    for (size_t i = count; i > sent; --i) outgoing.push_front({now, due[i - 1]});

    pollfd p{master_, POLLIN, 0};
    if (sent < count) p.events |= POLLOUT;
    auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(100));
    if (!outgoing.empty() && sent == count) {
      wait = std::min(
          wait, std::chrono::duration_cast<std::chrono::nanoseconds>(outgoing.front().due - now));
      if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
    }
    const timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                      static_cast<long>(wait.count() % 1000000000)};
    if (::ppoll(&p, 1, &ts, nullptr) <= 0 || !(p.revents & POLLIN)) continue;

    const ssize_t got = ::read(master_, input, sizeof input);
    if (got <= 0) continue;
    const auto read_at = Clock::now();
    for (ssize_t i = 0; i < got; ++i) {
      Clock::time_point arrival = read_at;
      if (options_.pace) {
        arrival = std::max(read_at, rx_clock) + kByteTime;
        rx_clock = arrival;
      }
      if (arrival < awake_at) continue;  // not switched on yet
      answer.clear();
      device_.Receive(input[i], answer);
      for (uint8_t b : answer) {
        Clock::time_point due = arrival + std::chrono::milliseconds(options_.hold_ms);
        if (options_.pace) {
          due = std::max(due, tx_clock) + kByteTime;
          tx_clock = due;
        }
        outgoing.push_back({due, b});
      }
      if (device_.TakeReset()) SaveMemory();
    }
  }
}

namespace {

// Writes the announcement; returns why not, or empty with file set.
std::string Announce(const std::string& folder, const std::string& terminal, std::string& file) {
  auto fail = [&](const std::string& what, int err) {
    return folder + ": " + what + (err ? ": " + SystemWords(err) : std::string());
  };
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot create it", errno);
  // The port lists trust only a folder of ours that nobody else may write; so do we.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail("cannot look at it", errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return fail("not a folder of this user's that only this user may write", 0);
  }
  const std::string name = folder + "/" + std::to_string(::getpid());
  ::unlink(name.c_str());  // left by a killed simulator that had our process id
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + name, errno);
  const std::string line = terminal + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int err = errno;
  ::close(fd);
  if (!written) {
    ::unlink(name.c_str());
    return fail("cannot write " + name, err);
  }
  file = name;
  return {};
}

}  // namespace

Announcement::Announcement(const std::string& folder, const std::string& terminal) {
  if (!folder.empty()) error_ = Announce(folder, terminal, file_);
}

Announcement::~Announcement() {
  if (!file_.empty()) ::unlink(file_.c_str());
}

}  // namespace kelvo::sim
