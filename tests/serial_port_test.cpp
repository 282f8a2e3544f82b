#include "link/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "jobs/bootloader.h"
#include "tests/support/pty_pair.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
using test::PtyPair;

// Collects what the port sent until n bytes are there, and returns fewer if the line goes quiet or
// fails. The wait starts anew for each poll, so a slow trickle can take longer than wait_ms in
// total.
std::string ReadMaster(int master, size_t n, int wait_ms = 1000) {
  std::string got;
  while (got.size() < n) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    char buf[256];
    // One read may take more than the n bytes asked for, so surplus bytes can show up in the
    // result and fail an exact comparison.
    const ssize_t r = ::read(master, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

TEST(SerialPort, AppliesLineSettingsAndPutsThemBack) {
  PtyPair pty;
  termios before = pty.Settings();
  ::cfsetispeed(&before, B9600);
  ::cfsetospeed(&before, B9600);
  // These settings are the opposite of what a raw 8N1 line needs, so each one that Open must
  // change starts out wrong.
  before.c_cflag = (before.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_iflag |= IXON | ICRNL;
  before.c_oflag |= OPOST;
  pty.Apply(before);
  // The terminal may not keep every flag it was asked for, so the restored state is compared with
  // what was read back here, not with the request.
  const termios found = pty.Settings();
  // Had the flag not stuck, the later check that Open clears it would prove nothing.
  ASSERT_NE(found.c_cflag & CRTSCTS, 0u);

  SerialPort port;
  ASSERT_TRUE(port.Open(pty.path(), nullptr));
  const termios applied = pty.Settings();
  EXPECT_EQ(::cfgetospeed(&applied), static_cast<speed_t>(B115200));
  EXPECT_EQ(applied.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(applied.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(applied.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(applied.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(applied.c_oflag & OPOST, 0u);
  EXPECT_EQ(applied.c_cflag & CRTSCTS, 0u) << "a handshake the line does not have";
  // These two flags are not Open's to change and must stay as they were found.
  EXPECT_EQ(applied.c_cflag & (CLOCAL | HUPCL), found.c_cflag & (CLOCAL | HUPCL));

  port.Close();
  const termios after = pty.Settings();
  EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&found));
  EXPECT_EQ(after.c_cflag & (CSTOPB | CRTSCTS), found.c_cflag & (CSTOPB | CRTSCTS));
  EXPECT_EQ(after.c_lflag, found.c_lflag);
  EXPECT_EQ(after.c_iflag, found.c_iflag);
  EXPECT_EQ(after.c_oflag, found.c_oflag);
}

TEST(SerialPort, OpenIsExclusiveAndExplainsFailures) {
  PtyPair pty;
  SerialPort first, second;
  ASSERT_TRUE(first.Open(pty.path(), nullptr));
  // Each failed open below fills this in again, and the text is made from it afterwards.
  PortError why;
  EXPECT_FALSE(second.Open(pty.path(), &why));
  EXPECT_EQ(DescribePortError(why), "held by another program");
  first.Close();
  // Closing the first port must release its hold at once, so that the second can open the same
  // path.
  EXPECT_TRUE(second.Open(pty.path(), nullptr));

  SerialPort other;
  EXPECT_FALSE(other.Open("/dev/kelvo-no-such-port", &why));
  EXPECT_EQ(DescribePortError(why), "no such device");
  // /dev/null exists and can be opened, so this refusal has to come from a check that it is a
  // terminal.
  EXPECT_FALSE(other.Open("/dev/null", &why));
  EXPECT_EQ(DescribePortError(why), "not a serial device");
  // Searching backwards from position 0 can match only at the start, which makes this a test for a
  // prefix.
  EXPECT_EQ(DescribePortError(PortError{EACCES, "/dev/ttyUSB0", PortStep::Open, "", ""})
                .rfind("permission denied", 0),
            0u);
}

TEST(SerialPort, OpenPurgesWhatWaited) {
  PtyPair pty;
  // These bytes are queued before the port exists; unless Open drops them, the read below would
  // return 's'.
  ASSERT_EQ(::write(pty.master(), "stale", 5), 5);
  SerialPort port(100);
  ASSERT_TRUE(port.Open(pty.path(), nullptr));
  uint8_t b;
  EXPECT_FALSE(port.Read(&b, 1));
}

TEST(SerialPort, BlockingTransfersAndTheSilenceBound) {
  PtyPair pty;
  SerialPort port(300);
  ASSERT_TRUE(port.Open(pty.path(), nullptr));
  const uint8_t out[3] = {0x11, 0x13, 0xFF};  // XON, XOFF and 0xFF pass untouched
  ASSERT_TRUE(port.Write(out, 3));
  EXPECT_EQ(ReadMaster(pty.master(), 3), std::string("\x11\x13\xFF"));

  std::thread device([&] {
    // The delay lets the read start waiting first, so that it is woken by data and does not just
    // find it there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(pty.master(), "\r\n", 2), 2);
  });
  uint8_t in[2] = {};
  EXPECT_TRUE(port.Read(in, 2));
  device.join();
  // With ICRNL still on, the carriage return would have arrived as a second newline.
  EXPECT_EQ(in[0], '\r');
  EXPECT_EQ(in[1], '\n');

  const auto start = Clock::now();
  EXPECT_FALSE(port.Read(in, 1));
  const auto waited = Clock::now() - start;
  // The lower limit sits 10 ms under the 300 ms bound to leave room for timer rounding; the upper
  // one allows for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

TEST(SerialPort, CloseWakesATransferOnAnotherThread) {
  PtyPair pty;
  // A one-minute bound rules out silence as the reason for a read that ends within a second of the
  // close.
  SerialPort port(60000);
  ASSERT_TRUE(port.Open(pty.path(), nullptr));
  bool result = true;
  Clock::time_point ended;
  std::thread job([&] {
    uint8_t b;
    result = port.Read(&b, 1);
    ended = Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto closed = Clock::now();
  port.Close();
  job.join();
  // The job thread has been joined, so its result and end time can be read without a lock.
  EXPECT_FALSE(result);
  EXPECT_LT(ended - closed, std::chrono::milliseconds(1000));
  uint8_t b;
  EXPECT_FALSE(port.Read(&b, 1)) << "no port, no transfer";
}

TEST(SerialPort, OneByteTransfersEndOnlyAtTheDeliveryPoint) {
  PtyPair pty;
  SerialPort port;
  ASSERT_TRUE(port.Open(pty.path(), nullptr));
  std::vector<Completion> seen;
  auto record = [&seen](Completion c) { seen.push_back(c); };

  uint8_t rx = 0;
  const uint8_t tx = 'A';
  // A read and a write can be pending together; the limit of one applies to each direction
  // separately.
  ASSERT_TRUE(port.ReadByteAsync(&rx));
  ASSERT_TRUE(port.WriteByteAsync(&tx));
  EXPECT_FALSE(port.WriteByteAsync(&tx)) << "one write at a time";
  EXPECT_EQ(ReadMaster(pty.master(), 1), "A");
  ASSERT_EQ(::write(pty.master(), "B", 1), 1);
  // This gives the "B" time to arrive, so an empty list shows that completions are held back until
  // delivery and are not merely late.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(seen.empty());
  port.DeliverCompletions(record);
  // The write ended when it was handed over, the read only once the byte came.
  EXPECT_EQ(seen, (std::vector<Completion>{Completion::WriteDone, Completion::ReadDone}));
  EXPECT_EQ(rx, 'B');

  // Transfers started before a close never reach anyone after it, even across a new open.
  seen.clear();
  ASSERT_TRUE(port.ReadByteAsync(&rx));
  ASSERT_TRUE(port.WriteByteAsync(&tx));
  port.Close();
  ASSERT_TRUE(port.Open(pty.path(), nullptr));
  // The byte arrives on the reopened port, where a read left over from before the close would
  // wrongly take it and report its end.
  ASSERT_EQ(::write(pty.master(), "B", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  port.DeliverCompletions(record);
  EXPECT_TRUE(seen.empty());
}

// A late reply to a failed command, still on its way when the next job starts, is discarded
// with whatever waits: the next read gets the next byte the device sends.
TEST(SerialPort, DiscardWaitsForTheLineToGoQuiet) {
  PtyPair pty;
  SerialPort port;
  ASSERT_TRUE(port.Open(pty.path(), nullptr));
  // "old" is waiting when the discard begins and "L" follows about 20 ms later. A single purge
  // would remove only the first, and the read below would then return 'L'.
  ASSERT_EQ(::write(pty.master(), "old", 3), 3);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::write(pty.master(), "L", 1), 1);
  });
  port.DiscardInput();
  // The join makes sure that "L" was sent before "N", so the order on the line is certain.
  late.join();
  ASSERT_EQ(::write(pty.master(), "N", 1), 1);
  uint8_t got = 0;
  ASSERT_TRUE(port.Read(&got, 1));
  EXPECT_EQ(got, 'N');
}

// Why a transfer failed, and a stop that wakes a transfer at once.
TEST(SerialPort, TransferFailuresSayWhy) {
  PtyPair pty;
  SerialPort port(100);
  ASSERT_TRUE(port.Open(pty.path(), nullptr));
  uint8_t cell = 0;
  EXPECT_FALSE(port.Read(&cell, 1));
  // The number in the text is the bound given to the constructor.
  EXPECT_EQ(DescribeTransferFailure(port.LastFailure()), "no reply within 100 ms");

  // Writing the eight-byte count makes the eventfd readable, which is what wakes the waiting
  // transfer.
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  port.set_silence_ms(600000);
  port.set_interrupt(stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t one = 1;
    EXPECT_EQ(::write(stop, &one, sizeof one), 8);
  });
  const auto start = Clock::now();
  EXPECT_FALSE(port.Read(&cell, 1));
  stopper.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(port.LastFailure().kind, TransferError::Interrupted);
  // The port must let go of the descriptor before it is closed, or it would keep a number that the
  // system can hand out again for something else.
  port.set_interrupt(SerialPort::kNoInterrupt);
  ::close(stop);
  // Neither a timeout nor an interrupt counts as the device having gone.
  EXPECT_FALSE(port.HungUp());
}

// A stop during a command waits for the device's reply to it before the job lets the port go:
// the reply is taken (and not left for a port put back with echo on to send back), and the
// stop is still reported as a stop. A device that stays silent is left after the bound.
TEST(SerialPort, AStopWaitsForTheReplyOfTheCommandInFlight) {
  for (const bool device_answers : {true, false}) {
    SCOPED_TRACE(device_answers ? "the device answers" : "the device stays silent");
    PtyPair pty;
    SerialPort port(600000);
    ASSERT_TRUE(port.Open(pty.path(), nullptr));
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    port.set_interrupt(stop);
    std::atomic<bool> stopping{false};
    Bootloader boot(port, [&] { return stopping.load(); });
    std::thread device([&] {
      // The whole command arrives; the stop comes while the device writes the page.
      EXPECT_EQ(ReadMaster(pty.master(), 3 + 512).size(), 3u + 512u);
      stopping = true;
      const uint64_t one = 1;
      EXPECT_EQ(::write(stop, &one, sizeof one), 8);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (device_answers) {
        EXPECT_EQ(::write(pty.master(), "1", 1), 1);
      }
    });
    const std::vector<uint8_t> page(512, 0x5A);
    EXPECT_FALSE(boot.WriteFlashPage(3, page.data()));
    device.join();
    EXPECT_TRUE(boot.stopped());
    EXPECT_EQ(boot.answered_after_stop(), device_answers);
    EXPECT_EQ(port.LastFailure().kind, TransferError::Interrupted);
    // Nothing of the reply is left waiting on the line.
    port.set_interrupt(SerialPort::kNoInterrupt);
    port.set_silence_ms(50);
    uint8_t cell = 0;
    EXPECT_FALSE(port.Read(&cell, 1));
    ::close(stop);
  }
}

// The device going away (the master side closed) is seen by a waiting transfer and by the
// one-byte transfers of the probe, which then end at once instead of waiting.
TEST(SerialPort, HangUpIsSeen) {
  // The first pass waits in a blocking read, the second polls a pending one-byte read.
  for (bool blocking : {true, false}) {
    PtyPair pty;
    SerialPort port(600000);
    ASSERT_TRUE(port.Open(pty.path(), nullptr));
    std::thread unplug([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pty.CloseMaster();
    });
    const auto start = Clock::now();
    uint8_t cell = 0;
    if (blocking) {
      EXPECT_FALSE(port.Read(&cell, 1));
      EXPECT_EQ(DescribeTransferFailure(port.LastFailure()), "device disconnected");
    } else {
      ASSERT_TRUE(port.ReadByteAsync(&cell));
      int ended = 0;
      while (ended == 0 && Clock::now() - start < std::chrono::seconds(2)) {
        // The hang-up ends the pending read as a completion, exactly once. The callback alone does
        // not tell it from a byte that arrived, so HungUp is asked afterwards.
        port.DeliverCompletions([&](Completion) { ++ended; });
      }
      EXPECT_EQ(ended, 1);
    }
    // The thread uses the pty of this pass, so it has to finish before the pty goes out of scope.
    unplug.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(port.HungUp());
    port.Close();
  }
}

// A program that holds a real (non-pseudo) terminal without locking it, as cat or screen do,
// keeps the port from opening, and is named. A spare virtual console stands in for an adapter.
TEST(SerialPort, RefusesADeviceAnotherProgramHolds) {
  const char* device = "/dev/tty63";
  // O_NOCTTY keeps the console from becoming this process's controlling terminal, and O_NONBLOCK
  // keeps the open from waiting for a carrier.
  const int probe = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (probe < 0) GTEST_SKIP() << "no spare virtual console to stand in for an adapter";
  ::close(probe);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(device, O_RDONLY | O_NOCTTY | O_NONBLOCK), 0);
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  SerialPort port;
  PortError why;
  bool opened = true;
  const auto end = Clock::now() + std::chrono::seconds(5);
  // Until the child has the device open and has become "sleep" (before its exec it still
  // bears this test's name).
  while ((opened || DescribePortError(why).find("sleep") == std::string::npos) &&
         Clock::now() < end) {
    opened = port.Open(device, &why);
    // An open that came too early, before the child held the device, is undone at once so that the
    // next round starts afresh.
    if (opened) port.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(opened);
  EXPECT_EQ(DescribePortError(why),
            "held by another program (sleep, PID " + std::to_string(pid) + ")");
  // The child has been waited for by now, so its descriptors are closed and nothing else should
  // hold the device.
  ASSERT_TRUE(port.Open(device, nullptr)) << "free again once the holder has gone";
  port.Close();
}

}  // namespace
}  // namespace kelvo
