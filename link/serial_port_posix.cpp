#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "link/port_holders.h"
#include "link/serial_port_private.h"

namespace kelvo {

const char* const kPortAccessHint =
    "permission denied (is your user in the dialout group? sudo usermod -aG dialout $USER, then "
    "log in again)";

namespace {

using Clock = std::chrono::steady_clock;

// The largest time the user-interface thread's drain may take: it must never stall the window.
constexpr auto kDrainBound = std::chrono::milliseconds(5);

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>((left.count() + 999) / 1000);
}

// Unix 98 pseudo-terminal slaves have the majors 136 to 143.
bool IsPseudoTerminal(dev_t rdev) {
  return major(rdev) >= 136 && major(rdev) <= 143;
}

}  // namespace

SerialPortPrivate::SerialPortPrivate(int silence_ms) : silence_ms_(silence_ms) {}

SerialPortPrivate::~SerialPortPrivate() {
  if (open_) Close();
  if (retired_fd_ >= 0) ReleaseDescriptors(retired_fd_, retired_wake_);
}

bool SerialPortPrivate::Open(const std::string& path, PortError* error) {
  auto fail = [&](PortStep step, int err, int fd) {
    if (fd >= 0) ::close(fd);
    if (error) *error = PortError{err, path, step, "", ""};
    return false;
  };

  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(PortStep::Open, errno, -1);
  if (!::isatty(fd)) return fail(PortStep::Open, ENOTTY, fd);
  // Programs that take no lock (cat, screen, ModemManager probing a new adapter) are let in by
  // the kernel; look for them. A pseudo-terminal is exempt: its other side is open by design.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !IsPseudoTerminal(st.st_rdev)) {
    const std::string holders = DescribeHolders(FindPortHolders(st.st_rdev));
    if (!holders.empty()) {
      fail(PortStep::Open, EBUSY, fd);
      if (error) error->holder = holders;
      return false;
    }
  }
  // TIOCEXCL keeps other users out; root passes it, so the lock keeps out a second copy of ours.
  // The flag belongs to the terminal, not to this descriptor: a flag some other holder set (a
  // first copy of ours, mid-update) must never be cleared on the way out.
  int already_exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &already_exclusive) != 0) already_exclusive = 0;
  set_exclusive_ = !already_exclusive && ::ioctl(fd, TIOCEXCL) == 0;
  const auto release_exclusive = [&] {
    if (set_exclusive_) ::ioctl(fd, TIOCNXCL);
    set_exclusive_ = false;
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EBUSY : errno;
    release_exclusive();
    return fail(PortStep::Lock, err, fd);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    release_exclusive();
    return fail(PortStep::Open, err, fd);
  }

  // A settings step that fails would leave the line at another program's speed and framing, and
  // every command would then fail for reasons nobody could see: Connect fails and says so.
  const auto settings_failed = [&] {
    const int err = errno;
    ::close(wake);
    release_exclusive();
    ::flock(fd, LOCK_UN);
    return fail(PortStep::Settings, err, fd);
  };
  have_saved_ = ::tcgetattr(fd, &saved_) == 0;
  if (!have_saved_) return settings_failed();
  have_modem_ = ::ioctl(fd, TIOCMGET, &saved_modem_) == 0;
  termios applied = saved_;
  // 115200 8N1 on a raw line: no echo, no canonical mode, no translation, no signal characters,
  // no output processing, no flow control. The bootloader's line has no handshake: XON/XOFF
  // would swallow 0x11 and 0x13 of an image, and an RTS/CTS handshake left by another program
  // stalls the transfers on an adapter whose CTS is not wired. The modem-line bits keep the
  // values found.
  applied.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  applied.c_cflag |= CS8 | CREAD;
  applied.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                       IXANY | IUCLC | IMAXBEL);
  applied.c_oflag &= ~OPOST;
  applied.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  applied.c_cc[VMIN] = 1;
  applied.c_cc[VTIME] = 0;
  ::cfsetispeed(&applied, B115200);
  ::cfsetospeed(&applied, B115200);
  if (::tcsetattr(fd, TCSANOW, &applied) != 0) return settings_failed();
  low_latency_.Apply(fd);
  ::tcflush(fd, TCIOFLUSH);

  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    wake_fd_ = wake;
  }
  return true;
}

void SerialPortPrivate::Close() {
  // Cancel the one-byte transfers; completions of transfers started before this close are
  // dropped, so a Stop and a Connect within one tick cannot be confused.
  ended_.Cancel();
  write_ = Pending{};
  read_ = Pending{};

  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) {
    // Only fails when the counter is full, and then the waiter is awake anyway.
  }
  if (have_saved_) ::tcsetattr(fd_, TCSANOW, &saved_);
  if (have_modem_) ::ioctl(fd_, TIOCMSET, &saved_modem_);
  low_latency_.Restore(fd_);
  ::flock(fd_, LOCK_UN);
  if (set_exclusive_) ::ioctl(fd_, TIOCNXCL);
  set_exclusive_ = false;
  if (users_ == 0) {
    ::close(fd_);
    ::close(wake_fd_);
  } else {
    retired_fd_ = fd_;
    retired_wake_ = wake_fd_;
  }
  fd_ = -1;
  wake_fd_ = -1;
  open_ = false;
}

bool SerialPortPrivate::Acquire(int* fd, int* wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return false;
  ++users_;
  *fd = fd_;
  *wake = wake_fd_;
  return true;
}

void SerialPortPrivate::Release(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  --users_;
  if (fd == retired_fd_ && users_ == 0) {
    ReleaseDescriptors(retired_fd_, retired_wake_);
    retired_fd_ = -1;
    retired_wake_ = -1;
  }
}

void SerialPortPrivate::ReleaseDescriptors(int fd, int wake) {
  ::close(fd);
  ::close(wake);
}

// Moves the pending one-byte transfers as far as the device lets them, without waiting.
void SerialPortPrivate::TryMove() {
  // A tty that has hung up reads end of file and fails writes with EIO; the transfer still ends
  // and is reported, as any failed transfer is.
  if (write_.active && !write_.ended) {
    const ssize_t n = ::write(fd_, write_.out, 1);
    if (n < 0 && errno == EIO) failure_.MarkHungUp();
    if (n == 1 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      write_.ended = true;
      ended_.Push(Completion::WriteDone);
    }
  }
  if (read_.active && !read_.ended) {
    uint8_t byte = 0;
    const ssize_t n = ::read(fd_, &byte, 1);
    if (n == 1) *read_.in = byte;
    if (n == 0 || (n < 0 && errno == EIO)) failure_.MarkHungUp();
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
      read_.ended = true;
      ended_.Push(Completion::ReadDone);
    }
  }
}

bool SerialPortPrivate::WriteByteAsync(const uint8_t* cell) {
  if (!open_ || write_.active) return false;
  write_ = Pending{true, false, cell, nullptr};
  TryMove();
  return true;
}

bool SerialPortPrivate::ReadByteAsync(uint8_t* cell) {
  if (!open_ || read_.active) return false;
  read_ = Pending{true, false, nullptr, cell};
  TryMove();
  return true;
}

void SerialPortPrivate::DeliverCompletions(const std::function<void(Completion)>& done) {
  if (open_ && ((write_.active && !write_.ended) || (read_.active && !read_.ended))) {
    pollfd p{fd_, 0, 0};
    if (write_.active && !write_.ended) p.events |= POLLOUT;
    if (read_.active && !read_.ended) p.events |= POLLIN;
    ::poll(&p, 1, 1);
    TryMove();
  }
  // Run only what has ended so far; transfers started by these completions end at a later point.
  ended_.Deliver([&](Completion what) {
    // A transfer is in flight until its end has been delivered.
    (what == Completion::WriteDone ? write_ : read_) = Pending{};
    done(what);
  });
}

void SerialPortPrivate::Drain() {
  int fd, wake;
  if (!Acquire(&fd, &wake)) return;
  const auto deadline = Clock::now() + kDrainBound;
  int queued = 0;
  while (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Release(fd);
}

bool SerialPortPrivate::Fail(TransferError kind, int error_number) {
  return failure_.Record(TransferFailure{kind, error_number, silence_ms_, {}});
}

TransferError SerialPortPrivate::Wait(int fd, int wake, short events, int ms) {
  pollfd p[3] = {{fd, events, 0}, {wake, POLLIN, 0}, {interrupt_, POLLIN, 0}};
  const int r = ::poll(p, interrupt_ >= 0 && heed_interrupt_ ? 3 : 2, ms);
  if (r < 0) return errno == EINTR ? TransferError::None : TransferError::System;
  if (r == 0) return TransferError::Silent;
  if (p[2].revents & POLLIN) return TransferError::Interrupted;
  if (p[1].revents & POLLIN) return TransferError::Closed;
  if (p[0].revents & POLLNVAL) return TransferError::Closed;
  // A hung-up tty reports POLLHUP (and POLLERR) with nothing left to read.
  if ((p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & POLLIN)) {
    return TransferError::HungUp;
  }
  return TransferError::None;
}

TransferError SerialPortPrivate::Gather(int wake, size_t bytes_left, Clock::time_point deadline) {
  // One byte at 115200 baud 8N1 (ten bits), and the longest wait: a stop or a close still ends
  // it at once, through the two descriptors.
  constexpr auto kByteTime = std::chrono::nanoseconds(86806);
  constexpr auto kLongest = std::chrono::milliseconds(20);
  auto wait = std::min<Clock::duration>(
      {kByteTime * static_cast<long>(bytes_left), kLongest, deadline - Clock::now()});
  if (wait <= Clock::duration::zero()) return TransferError::None;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd p[2] = {{wake, POLLIN, 0}, {interrupt_, POLLIN, 0}};
  const int r = ::ppoll(p, interrupt_ >= 0 && heed_interrupt_ ? 2 : 1, &timeout, nullptr);
  if (r <= 0) return TransferError::None;
  if (p[1].revents & POLLIN) return TransferError::Interrupted;
  return TransferError::Closed;
}

bool SerialPortPrivate::Transfer(uint8_t* data, size_t n, bool writing) {
  int fd, wake;
  if (!Acquire(&fd, &wake)) return Fail(TransferError::Closed);
  auto deadline = Clock::now() + std::chrono::milliseconds(silence_ms_);
  size_t done = 0;
  TransferError failure = TransferError::None;
  int error_number = 0;
  while (done < n) {
    const ssize_t got =
        writing ? ::write(fd, data + done, n - done) : ::read(fd, data + done, n - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
      deadline = Clock::now() + std::chrono::milliseconds(silence_ms_);
      // Part of a reply came and more is on its way at the line's pace: let it arrive rather
      // than wake for each byte. A reply already whole in the queue is read at once.
      if (!writing && done < n) {
        failure = Gather(wake, n - done, deadline);
        if (failure != TransferError::None) break;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || errno == EIO) {
      failure = TransferError::HungUp;
      break;
    }
    if (errno != EAGAIN) {
      failure = TransferError::System;
      error_number = errno;
      break;
    }
    const int left = MillisLeft(deadline);
    failure = left == 0 ? TransferError::Silent : Wait(fd, wake, writing ? POLLOUT : POLLIN, left);
    if (failure != TransferError::None) {
      if (failure == TransferError::System) error_number = errno;
      break;
    }
  }
  Release(fd);
  return failure == TransferError::None ? true : Fail(failure, error_number);
}

bool SerialPortPrivate::Write(const uint8_t* data, size_t n) {
  return Transfer(const_cast<uint8_t*>(data), n, true);
}

bool SerialPortPrivate::Read(uint8_t* data, size_t n) {
  return Transfer(data, n, false);
}

void SerialPortPrivate::DiscardInput() {
  int fd, wake;
  if (!Acquire(&fd, &wake)) return;
  ::tcflush(fd, TCIFLUSH);
  // The line counts as quiet after this long without a byte; a line that never quietens is left
  // to the commands' own reply checks after the longer bound.
  constexpr auto kQuiet = std::chrono::milliseconds(50);
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  uint8_t scrap[256];
  while (Clock::now() < give_up) {
    if (Wait(fd, wake, POLLIN, static_cast<int>(kQuiet.count())) != TransferError::None) break;
    const ssize_t got = ::read(fd, scrap, sizeof scrap);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  Release(fd);
}

}  // namespace kelvo
