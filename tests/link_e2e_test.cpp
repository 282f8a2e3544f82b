/*
 * Runs the link controller over a real serial port against a simulator process, and checks the log
 * text, the connection state and the pace of the probe bytes. A test starts the simulator first,
 * because its path is what OnConnect opens, and then ticks the controller so that finished
 * transfers are delivered and the exchange moves on. Link holds one controller with its port, log
 * and jobs. WatchedPort sits between controller and serial port, passing calls through while it
 * counts writes and delivery points.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "link/controller.h"
#include "link/serial_port.h"
#include "tests/support/fakes.h"
#include "tests/support/line_settings.h"
#include "tests/support/sim_process.h"
#include "tests/support/ticking.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
using test::RecordingLog;
using test::SimProcess;

// The real serial port, with the moments at which the controller started its one-byte writes.
class WatchedPort final : public Port {
 public:
  // Public so that a test can ask the serial port itself, as the unplug test does with HungUp().
  SerialPort real;
  std::vector<Clock::time_point> writes;
  std::vector<int> write_ticks;  // how many delivery points had passed at each write
  int ticks = 0;
  int writes_in_flight = 0;
  int most_in_flight = 0;

  bool Open(const std::string& p, PortError* e) override { return real.Open(p, e); }
  bool IsOpen() const override { return real.IsOpen(); }
  // A write cut off by closing may bring no WriteDone. Left in the count, it would make the first
  // write of the next connection look like a second one in flight.
  void Close() override {
    writes_in_flight = 0;
    real.Close();
  }
  // Recorded before the real call, so a write that fails to start is in the lists too.
  bool WriteByteAsync(const uint8_t* cell) override {
    writes.push_back(Clock::now());
    write_ticks.push_back(ticks);
    most_in_flight = std::max(most_in_flight, ++writes_in_flight);
    return real.WriteByteAsync(cell);
  }
  bool ReadByteAsync(uint8_t* cell) override { return real.ReadByteAsync(cell); }
  void DeliverCompletions(const std::function<void(Completion)>& done) override {
    // Counted before the delivery, so a write started from within done() belongs to the new tick.
    ++ticks;
    real.DeliverCompletions([&](Completion c) {
      // Lowered before done() runs, because done() may start the next write at once; the other way
      // round, back-to-back writes would count as 2 in flight.
      if (c == Completion::WriteDone) --writes_in_flight;
      done(c);
    });
  }
  void Drain() override { real.Drain(); }
  bool Write(const uint8_t* d, size_t n) override { return real.Write(d, n); }
  bool Read(uint8_t* d, size_t n) override { return real.Read(d, n); }
  void DiscardInput() override { real.DiscardInput(); }
  bool SettleAfterStop(int bound_ms) override { return real.SettleAfterStop(bound_ms); }
};

// The controller is given references and pointers to the other members, so it is declared last:
// built after them and destroyed before them.
struct Link {
  WatchedPort port;
  RecordingLog log;
  test::ManualJobs jobs;
  uint8_t tx = 0, rx = 0;
  Controller controller{port, log, jobs, &tx, &rx};

  // Not a plain query: it ticks the controller until the state is reached, so calling it moves the
  // exchange on.
  bool Connected() {
    return test::TickUntil(controller,
                           [this] { return controller.state() == kelvo::ConnState::Connected; });
  }
};

TEST(LinkE2E, ProbeExchangeWithTheSimulator) {
  SimProcess sim({"--verbose"});
  Link link;
  ASSERT_TRUE(link.controller.OnConnect(sim.path()));
  ASSERT_TRUE(link.Connected());
  EXPECT_EQ(link.log.text, sim.path() + ": Connecting...  OK!\r\n");
  EXPECT_NE(sim.Log().find("probe confirmed"), std::string::npos);
}

// Each flag gives a run of its own with a fresh simulator. The expected log is the same as on a
// clean line, so the disturbance must leave no trace in it.
class LinkFaults : public testing::TestWithParam<const char*> {};

TEST_P(LinkFaults, EchoAndNoiseAreDropped) {
  SimProcess sim({GetParam()});
  Link link;
  ASSERT_TRUE(link.controller.OnConnect(sim.path()));
  ASSERT_TRUE(link.Connected());
  EXPECT_EQ(link.log.text, sim.path() + ": Connecting...  OK!\r\n");
}
INSTANTIATE_TEST_SUITE_P(Flags, LinkFaults, testing::Values("--echo", "--noise"));

TEST(LinkE2E, SilentDeviceIsProbedOncePerTick) {
  SimProcess sim({"--boot-delay", "700"});
  Link link;
  ASSERT_TRUE(link.controller.OnConnect(sim.path()));
  ASSERT_TRUE(link.Connected());
  ASSERT_GE(link.port.writes.size(), 8u) << "the device was silent for 700 ms";
  // Probes, then the one confirm: never two writes at once, never two probes within a tick.
  EXPECT_EQ(link.port.most_in_flight, 1);
  // Counted in ticks, not milliseconds: a loaded machine may run late ticks back to back.
  for (size_t i = 1; i + 1 < link.port.write_ticks.size(); ++i) {
    // The loop leaves out the last write, the confirm, which may share a tick with the probe
    // before it. With 9 writes, i runs from 1 to 7 and write 8 is not compared.
    EXPECT_GT(link.port.write_ticks[i], link.port.write_ticks[i - 1]) << "probe " << i;
  }
}

TEST(LinkE2E, StopDuringTheProbeExchange) {
  // The delay far outlasts the test, so Stop is sure to come while the probe is unanswered.
  SimProcess sim({"--boot-delay", "60000"});
  Link link;
  ASSERT_TRUE(link.controller.OnConnect(sim.path()));
  int ticks = 0;
  // The condition only counts its own calls, so this runs the controller for a few ticks whatever
  // its state; it turns true on the fifth call.
  test::TickUntil(link.controller, [&] { return ++ticks > 4; });
  link.controller.OnStop();
  EXPECT_EQ(link.log.text, sim.path() + ": Connecting... Stopped!\r\n");
  EXPECT_EQ(link.controller.state(), ConnState::Idle);
  ticks = 0;
  // Ticks on after Stop, so that a late completion would have its chance to change the state or
  // the log.
  test::TickUntil(link.controller, [&] { return ++ticks > 3; });
  EXPECT_EQ(link.controller.state(), ConnState::Idle) << "the cancelled transfers change nothing";
  EXPECT_EQ(link.log.text, sim.path() + ": Connecting... Stopped!\r\n");
}

TEST(LinkE2E, StopAndConnectWithinOneTick) {
  SimProcess sim;
  Link link;
  ASSERT_TRUE(link.controller.OnConnect(sim.path()));
  // No tick runs between the calls, so nothing of the first connection has been delivered when the
  // second begins.
  link.controller.OnStop();
  ASSERT_TRUE(link.controller.OnConnect(sim.path()));
  ASSERT_TRUE(link.Connected());
  EXPECT_EQ(link.log.text,
            sim.path() + ": Connecting... Stopped!\r\n" + sim.path() + ": Connecting...  OK!\r\n");
  EXPECT_EQ(link.port.most_in_flight, 1);
}

TEST(LinkE2E, SettingsBackAfterStopAndHeldPortRefused) {
  SimProcess sim;
  test::SetOtherProgramsSettings(sim.path());
  // Two separate controllers and ports on one path: the second must be refused while the first
  // holds it.
  Link link, second;
  ASSERT_TRUE(link.controller.OnConnect(sim.path()));
  ASSERT_TRUE(link.Connected());
  PortError why;
  EXPECT_FALSE(second.controller.OnConnect(sim.path(), &why));
  EXPECT_EQ(second.log.text, sim.path() + ": Can't open specified port!\r\n");
  EXPECT_EQ(DescribePortError(why), "held by another program");

  link.controller.OnStop();
  // Read after Stop: 9600 baud and two stop bits (CSTOPB) are what the port had before the
  // connection.
  const termios t = test::LineSettings(sim.path());
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
}

// An adapter unplugged during the probe: the probe goes on as for any failed transfer, one
// transfer a tick rather than a busy loop, the port says it hung up, and Stop then Connect works
// with the adapter back.
TEST(LinkE2E, UnpluggedDuringTheProbe) {
  // Held by pointer so that the test can end the simulator midway; sim.reset() below stands for
  // pulling the adapter.
  auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--boot-delay", "60000"});
  Link link;
  ASSERT_TRUE(link.controller.OnConnect(sim->path()));
  int ticks = 0;
  test::TickUntil(link.controller, [&] { return ++ticks > 3; });
  sim.reset();
  const size_t writes_before = link.port.writes.size();
  ticks = 0;
  test::TickUntil(link.controller, [&] { return ++ticks > 10; });
  EXPECT_TRUE(link.port.real.HungUp());
  // The condition above turns true on its 11th call, so 11 writes allow one for each call.
  EXPECT_LE(link.port.writes.size() - writes_before, 11u) << "more than one probe a tick";
  EXPECT_NE(link.controller.state(), kelvo::ConnState::Connected);

  link.controller.OnStop();
  EXPECT_EQ(link.controller.state(), ConnState::Idle);
  SimProcess back;
  ASSERT_TRUE(link.controller.OnConnect(back.path()));
  // Checked before the probe is answered: connecting again must itself clear the hang-up seen on
  // the old port.
  EXPECT_FALSE(link.port.real.HungUp());
  ASSERT_TRUE(link.Connected());
}

}  // namespace
}  // namespace kelvo
