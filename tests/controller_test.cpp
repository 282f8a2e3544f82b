/*
 * Drives the connection state machine by hand, one event at a time, with fakes for the port, the
 * log and the job runner. The way up is a probe 'A', the answer 'B', a confirming 'B' and then a
 * job; after a step the tests look at the state, the port calls and the logged text. Completions
 * and ticks come from the tests themselves, so their order is fixed. A table holds the pairs of
 * state and event that must do nothing, and the last tests cover the timer, connect, stop, close
 * and disconnect calls.
 */
#include "link/controller.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace kelvo {
namespace {

using test::ManualJobs;
using test::RecordingLog;
using test::ScriptedPort;

class ControllerTest : public testing::Test {
 protected:
  ScriptedPort port;
  RecordingLog log;
  ManualJobs jobs;
  uint8_t tx = 0;
  uint8_t rx = 0;
  // Declared last because it is given the members above: they are built before it and destroyed
  // after it.
  Controller c{port, log, jobs, &tx, &rx};

  // Plays a finished read: the byte has to be in place before ReadDone, since the controller looks
  // at it while handling that event.
  void ReadByte(uint8_t b) {
    rx = b;
    c.Advance(ControllerEvent::ReadDone);
  }
  // Drives the controller into a state through the events that lead there.
  void Reach(ConnState s) {
    // The events go straight to Advance and bypass OnConnect, which would open the port, so the
    // fake is marked open here. The controller must be Idle on entry; a second call in one test
    // needs a stop or a disconnect first.
    port.open = true;
    if (s == ConnState::Idle) return;
    c.Advance(ControllerEvent::ConnectRequest);
    if (s == ConnState::ProbeInFlight) return;
    // The answer comes before the probe's WriteDone. That order alone leads to ProbeAnswered; the
    // other one goes through AwaitingReply.
    if (s == ConnState::ProbeAnswered) return ReadByte('B');
    c.Advance(ControllerEvent::WriteDone);
    if (s == ConnState::AwaitingReply) return;
    ReadByte('B');
    if (s == ConnState::Confirming) return;
    c.Advance(ControllerEvent::WriteDone);
    if (s == ConnState::Connected) return;
    // What remains is JobRunning, which is reached only while jobs.start_ok is true.
    c.Advance(ControllerEvent::GoRequest);
  }
  // Drops what was recorded so far, so that the next expectations see only the effects of the next
  // event. The state and the job counters stay.
  void Forget() {
    port.calls.clear();
    log.text.clear();
  }
};

TEST_F(ControllerTest, ProbeExchangeCellByCell) {
  Reach(ConnState::Idle);
  c.Advance(ControllerEvent::ConnectRequest);
  // The read is started along with the probe, not after its WriteDone, so that an early answer is
  // not missed.
  EXPECT_EQ(port.calls, (std::vector<std::string>{"write A", "read"}));
  EXPECT_EQ(c.state(), ConnState::ProbeInFlight);

  Forget();
  ReadByte('A');  // an echo: dropped, read again
  EXPECT_EQ(port.calls, (std::vector<std::string>{"read"}));
  EXPECT_EQ(c.state(), ConnState::ProbeInFlight);

  Forget();
  // No new read here: the one started again after the echo is still waiting.
  c.Advance(ControllerEvent::WriteDone);
  EXPECT_EQ(c.state(), ConnState::AwaitingReply);
  EXPECT_TRUE(port.calls.empty());

  // A tick without an answer repeats the probe. Only "write A" is expected, as the earlier read is
  // still open and a second one would overlap it.
  c.Advance(ControllerEvent::Tick);
  EXPECT_EQ(port.calls, (std::vector<std::string>{"write A"}));
  EXPECT_EQ(c.state(), ConnState::ProbeInFlight);

  Forget();
  c.Advance(ControllerEvent::WriteDone);
  ReadByte(0x00);  // noise while awaiting the reply: read again
  EXPECT_EQ(port.calls, (std::vector<std::string>{"read"}));
  EXPECT_EQ(c.state(), ConnState::AwaitingReply);

  Forget();
  ReadByte('B');
  EXPECT_EQ(port.calls, (std::vector<std::string>{"write B"}));
  EXPECT_EQ(c.state(), ConnState::Confirming);
  EXPECT_EQ(log.text, "");  // OK only once the confirm has been written

  c.Advance(ControllerEvent::WriteDone);
  EXPECT_EQ(log.text, " OK!\r\n");
  EXPECT_EQ(c.state(), ConnState::Connected);
}

TEST_F(ControllerTest, ReplyDuringProbeWriteWaitsForTheWrite) {
  // A device may answer before the host sees its own write complete. The answer is remembered as a
  // state, and the confirming byte goes out on WriteDone.
  Reach(ConnState::ProbeInFlight);
  Forget();
  ReadByte('B');
  EXPECT_EQ(c.state(), ConnState::ProbeAnswered);
  EXPECT_TRUE(port.calls.empty()) << "the confirm must not overlap the probe write";
  c.Advance(ControllerEvent::WriteDone);
  EXPECT_EQ(port.calls, (std::vector<std::string>{"write B"}));
  EXPECT_EQ(c.state(), ConnState::Confirming);
}

TEST_F(ControllerTest, JobStartAndReaping) {
  Reach(ConnState::Connected);
  c.Advance(ControllerEvent::GoRequest);
  EXPECT_EQ(c.state(), ConnState::JobRunning);
  EXPECT_EQ(jobs.starts, 1);
  c.Advance(ControllerEvent::GoRequest);  // a second click starts nothing
  EXPECT_EQ(jobs.starts, 1);
  // A tick asks whether the job has ended. While it has not, nothing is reaped and the state
  // stays.
  c.Advance(ControllerEvent::Tick);
  EXPECT_EQ(c.state(), ConnState::JobRunning);
  EXPECT_EQ(jobs.reaps, 0);
  jobs.ended = true;
  // Reaping happens on the first tick after the end, exactly once, and frees the controller for
  // the next job.
  c.Advance(ControllerEvent::Tick);
  EXPECT_EQ(c.state(), ConnState::Connected);
  EXPECT_EQ(jobs.reaps, 1);
  c.Advance(
      ControllerEvent::GoRequest);  // the link stays up: a new job without a new probe exchange
  EXPECT_EQ(c.state(), ConnState::JobRunning);
  EXPECT_EQ(jobs.starts, 2);
}

TEST_F(ControllerTest, JobThatCannotStartIsReported) {
  Reach(ConnState::Connected);
  jobs.start_ok = false;
  Forget();
  c.Advance(ControllerEvent::GoRequest);
  // The link is still good when only the job failed to start, so the state stays Connected.
  EXPECT_EQ(c.state(), ConnState::Connected);
  EXPECT_EQ(log.text, "Can't start the job thread!\r\n");
}

// One cell of the state and event table that must have no effect.
struct IgnoredCell {
  ConnState state;
  ControllerEvent event;
};

// Joins the fixture, for its fakes and Reach, with a table row as the parameter.
class ControllerIgnoredCells : public ControllerTest,
                               public testing::WithParamInterface<IgnoredCell> {};

TEST_P(ControllerIgnoredCells, ChangeNothing) {
  Reach(GetParam().state);
  Forget();
  // A valid answer is put in place on purpose: a ReadDone that were handled by mistake would then
  // act on it and be noticed.
  rx = 'B';
  c.Advance(GetParam().event);
  EXPECT_EQ(c.state(), GetParam().state);
  EXPECT_TRUE(port.calls.empty());
  EXPECT_EQ(log.text, "");
}

// Seven states and five events make 35 cells, and these 26 are the ignored ones. The other nine do
// something and are covered by the tests around: for example, a tick in AwaitingReply probes
// again, while one in ProbeInFlight must not, as the write is still under way. A new state or
// event needs its cells added here or tested on its own.
constexpr IgnoredCell kIgnored[] = {
    {ConnState::Idle, ControllerEvent::Tick},
    {ConnState::Idle, ControllerEvent::WriteDone},
    {ConnState::Idle, ControllerEvent::ReadDone},
    {ConnState::Idle, ControllerEvent::GoRequest},
    {ConnState::ProbeInFlight, ControllerEvent::Tick},
    {ConnState::ProbeInFlight, ControllerEvent::ConnectRequest},
    {ConnState::ProbeInFlight, ControllerEvent::GoRequest},
    {ConnState::ProbeAnswered, ControllerEvent::Tick},
    {ConnState::ProbeAnswered, ControllerEvent::ReadDone},
    {ConnState::ProbeAnswered, ControllerEvent::ConnectRequest},
    {ConnState::ProbeAnswered, ControllerEvent::GoRequest},
    {ConnState::AwaitingReply, ControllerEvent::WriteDone},
    {ConnState::AwaitingReply, ControllerEvent::ConnectRequest},
    {ConnState::AwaitingReply, ControllerEvent::GoRequest},
    {ConnState::Confirming, ControllerEvent::Tick},
    {ConnState::Confirming, ControllerEvent::ReadDone},
    {ConnState::Confirming, ControllerEvent::ConnectRequest},
    {ConnState::Confirming, ControllerEvent::GoRequest},
    {ConnState::Connected, ControllerEvent::Tick},
    {ConnState::Connected, ControllerEvent::WriteDone},
    {ConnState::Connected, ControllerEvent::ReadDone},
    {ConnState::Connected, ControllerEvent::ConnectRequest},
    {ConnState::JobRunning, ControllerEvent::WriteDone},
    {ConnState::JobRunning, ControllerEvent::ReadDone},
    {ConnState::JobRunning, ControllerEvent::ConnectRequest},
    {ConnState::JobRunning, ControllerEvent::GoRequest},
};
INSTANTIATE_TEST_SUITE_P(Table, ControllerIgnoredCells, testing::ValuesIn(kIgnored));

TEST_F(ControllerTest, TickRunsAdvanceThenDrainThenDelivery) {
  Reach(ConnState::AwaitingReply);
  Forget();
  // The order shows in the final state. The tick sends a new probe first, giving ProbeInFlight,
  // and the delivered WriteDone then leads back to AwaitingReply. Delivered before the tick,
  // WriteDone would be ignored and the state would end as ProbeInFlight.
  port.ended.push_back(Completion::WriteDone);
  c.OnTimer();
  EXPECT_EQ(port.calls, (std::vector<std::string>{"write A", "drain", "deliver"}));
  EXPECT_EQ(c.state(),
            ConnState::AwaitingReply);  // the delivered WriteDone ended the new probe's write
}

TEST_F(ControllerTest, ConnectLogsAndRefuses) {
  EXPECT_TRUE(c.OnConnect("/dev/ttyUSB0"));
  EXPECT_EQ(log.text, "/dev/ttyUSB0: Connecting... ");
  EXPECT_EQ(c.state(), ConnState::ProbeInFlight);
  // The refusal only adds to the line already begun; the probe under way goes on undisturbed.
  EXPECT_FALSE(c.OnConnect("/dev/ttyUSB0"));
  EXPECT_EQ(log.text, "/dev/ttyUSB0: Connecting... Port already opened!\r\n");
  EXPECT_EQ(c.state(), ConnState::ProbeInFlight);

  // Closes the port and returns to Idle, without which the next attempt would be refused as
  // already opened.
  c.OnStop();
  log.text.clear();
  port.open_ok = false;
  PortError why;
  EXPECT_FALSE(c.OnConnect("/dev/ttyS9", &why));
  EXPECT_EQ(log.text, "/dev/ttyS9: Can't open specified port!\r\n");
  EXPECT_EQ(why.path, "/dev/ttyS9");
  EXPECT_EQ(c.state(), ConnState::Idle);

  // A name from outside reaches the terminal with its control characters escaped, opened or not.
  log.text.clear();
  // The open still fails here, so this covers the escaping in the error text; the call below
  // covers it in the connecting text. ESC becomes the four characters \x1B and BEL becomes \x07.
  EXPECT_FALSE(c.OnConnect("/tmp/\x1b]0;x\a"));
  EXPECT_EQ(log.text, "/tmp/\\x1B]0;x\\x07: Can't open specified port!\r\n");
  port.open_ok = true;
  log.text.clear();
  EXPECT_TRUE(c.OnConnect("/tmp/\x1b[2J"));
  EXPECT_EQ(log.text, "/tmp/\\x1B[2J: Connecting... ");
}

TEST_F(ControllerTest, StopClosesAndLogsUnlessAJobRuns) {
  c.OnStop();  // nothing open
  EXPECT_EQ(log.text, "");
  EXPECT_EQ(c.state(), ConnState::Idle);

  Reach(ConnState::AwaitingReply);
  c.OnStop();
  EXPECT_EQ(log.text, "Stopped!\r\n");
  EXPECT_FALSE(port.open);
  EXPECT_EQ(c.state(), ConnState::Idle);

  // With a job running a stop is ignored without a message, and the port stays open for the job.
  Reach(ConnState::JobRunning);
  Forget();
  c.OnStop();
  EXPECT_EQ(c.state(), ConnState::JobRunning);
  EXPECT_TRUE(port.open);
  EXPECT_EQ(log.text, "");
}

TEST_F(ControllerTest, ClosePortAndDisconnectLogNothing) {
  Reach(ConnState::Connected);
  Forget();
  c.ClosePort();
  EXPECT_FALSE(port.open);
  // ClosePort closes the port but leaves the state alone; it takes Disconnect to return to Idle,
  // also when the port is closed already.
  EXPECT_EQ(c.state(), ConnState::Connected);
  EXPECT_EQ(log.text, "");
  c.Disconnect();
  EXPECT_EQ(c.state(), ConnState::Idle);

  Reach(ConnState::Connected);
  Forget();
  c.Disconnect();
  EXPECT_FALSE(port.open);
  EXPECT_EQ(c.state(), ConnState::Idle);
  EXPECT_EQ(log.text, "");

  Reach(ConnState::JobRunning);
  c.Disconnect();
  EXPECT_TRUE(port.open) << "never under a running job";
  EXPECT_EQ(c.state(), ConnState::JobRunning);
  // Unlike Disconnect, ClosePort works under a running job. The state must stay JobRunning, or the
  // ended job would not be reaped by a later tick.
  c.ClosePort();
  EXPECT_EQ(c.state(), ConnState::JobRunning);  // the job fails on the closed port and is reaped
  jobs.ended = true;
  // With the port open this tick would lead back to Connected; with it closed it has to end in
  // Idle.
  c.Advance(ControllerEvent::Tick);
  EXPECT_EQ(c.state(), ConnState::Idle) << "a closed port is no link: Connect must probe again";
  EXPECT_EQ(jobs.reaps, 1);
}

}  // namespace
}  // namespace kelvo
