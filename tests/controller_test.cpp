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
  Controller c{port, log, jobs, &tx, &rx};

  void ReadByte(uint8_t b) {
    rx = b;
    c.Advance(ReadDone);
  }
  // Drives the controller into a state through the events that lead there.
  void Reach(ConnState s) {
    port.open = true;
    if (s == Idle) return;
    c.Advance(ConnectRequest);
    if (s == ProbeInFlight) return;
    if (s == ProbeAnswered) return ReadByte('B');
    c.Advance(WriteDone);
    if (s == AwaitingReply) return;
    ReadByte('B');
    if (s == Confirming) return;
    c.Advance(WriteDone);
    if (s == Connected) return;
    c.Advance(GoRequest);
  }
  void Forget() {
    port.calls.clear();
    log.text.clear();
  }
};

TEST_F(ControllerTest, ProbeExchangeCellByCell) {
  Reach(Idle);
  c.Advance(ConnectRequest);
  EXPECT_EQ(port.calls, (std::vector<std::string>{"write A", "read"}));
  EXPECT_EQ(c.state(), ProbeInFlight);

  Forget();
  ReadByte('A');  // an echo: dropped, read again
  EXPECT_EQ(port.calls, (std::vector<std::string>{"read"}));
  EXPECT_EQ(c.state(), ProbeInFlight);

  Forget();
  c.Advance(WriteDone);
  EXPECT_EQ(c.state(), AwaitingReply);
  EXPECT_TRUE(port.calls.empty());

  c.Advance(Tick);
  EXPECT_EQ(port.calls, (std::vector<std::string>{"write A"}));
  EXPECT_EQ(c.state(), ProbeInFlight);

  Forget();
  c.Advance(WriteDone);
  ReadByte(0x00);  // noise while awaiting the reply: read again
  EXPECT_EQ(port.calls, (std::vector<std::string>{"read"}));
  EXPECT_EQ(c.state(), AwaitingReply);

  Forget();
  ReadByte('B');
  EXPECT_EQ(port.calls, (std::vector<std::string>{"write B"}));
  EXPECT_EQ(c.state(), Confirming);
  EXPECT_EQ(log.text, "");  // OK only once the confirm has been written

  c.Advance(WriteDone);
  EXPECT_EQ(log.text, " OK!\r\n");
  EXPECT_EQ(c.state(), Connected);
}

TEST_F(ControllerTest, ReplyDuringProbeWriteWaitsForTheWrite) {
  Reach(ProbeInFlight);
  Forget();
  ReadByte('B');
  EXPECT_EQ(c.state(), ProbeAnswered);
  EXPECT_TRUE(port.calls.empty()) << "the confirm must not overlap the probe write";
  c.Advance(WriteDone);
  EXPECT_EQ(port.calls, (std::vector<std::string>{"write B"}));
  EXPECT_EQ(c.state(), Confirming);
}

TEST_F(ControllerTest, JobStartAndReaping) {
  Reach(Connected);
  c.Advance(GoRequest);
  EXPECT_EQ(c.state(), JobRunning);
  EXPECT_EQ(jobs.starts, 1);
  c.Advance(GoRequest);  // a second click starts nothing
  EXPECT_EQ(jobs.starts, 1);
  c.Advance(Tick);
  EXPECT_EQ(c.state(), JobRunning);
  EXPECT_EQ(jobs.reaps, 0);
  jobs.ended = true;
  c.Advance(Tick);
  EXPECT_EQ(c.state(), Connected);
  EXPECT_EQ(jobs.reaps, 1);
  c.Advance(GoRequest);  // the link stays up: a new job without a new probe exchange
  EXPECT_EQ(c.state(), JobRunning);
  EXPECT_EQ(jobs.starts, 2);
}

TEST_F(ControllerTest, JobThatCannotStartIsReported) {
  Reach(Connected);
  jobs.start_ok = false;
  Forget();
  c.Advance(GoRequest);
  EXPECT_EQ(c.state(), Connected);
  EXPECT_EQ(log.text, "Can't start the job thread!\r\n");
}

struct IgnoredCell {
  ConnState state;
  ControllerEvent event;
};

class ControllerIgnoredCells : public ControllerTest,
                               public testing::WithParamInterface<IgnoredCell> {};

TEST_P(ControllerIgnoredCells, ChangeNothing) {
  Reach(GetParam().state);
  Forget();
  rx = 'B';
  c.Advance(GetParam().event);
  EXPECT_EQ(c.state(), GetParam().state);
  EXPECT_TRUE(port.calls.empty());
  EXPECT_EQ(log.text, "");
}

constexpr IgnoredCell kIgnored[] = {
    {Idle, Tick},
    {Idle, WriteDone},
    {Idle, ReadDone},
    {Idle, GoRequest},
    {ProbeInFlight, Tick},
    {ProbeInFlight, ConnectRequest},
    {ProbeInFlight, GoRequest},
    {ProbeAnswered, Tick},
    {ProbeAnswered, ReadDone},
    {ProbeAnswered, ConnectRequest},
    {ProbeAnswered, GoRequest},
    {AwaitingReply, WriteDone},
    {AwaitingReply, ConnectRequest},
    {AwaitingReply, GoRequest},
    {Confirming, Tick},
    {Confirming, ReadDone},
    {Confirming, ConnectRequest},
    {Confirming, GoRequest},
    {Connected, Tick},
    {Connected, WriteDone},
    {Connected, ReadDone},
    {Connected, ConnectRequest},
    {JobRunning, WriteDone},
    {JobRunning, ReadDone},
    {JobRunning, ConnectRequest},
    {JobRunning, GoRequest},
};
INSTANTIATE_TEST_SUITE_P(Table, ControllerIgnoredCells, testing::ValuesIn(kIgnored));

TEST_F(ControllerTest, TickRunsAdvanceThenDrainThenDelivery) {
  Reach(AwaitingReply);
  Forget();
  port.ended.push_back(Completion::WriteDone);
  c.OnTimer();
  EXPECT_EQ(port.calls, (std::vector<std::string>{"write A", "drain", "deliver"}));
  EXPECT_EQ(c.state(), AwaitingReply);  // the delivered WriteDone ended the new probe's write
}

TEST_F(ControllerTest, ConnectLogsAndRefuses) {
  EXPECT_TRUE(c.OnConnect("/dev/ttyUSB0"));
  EXPECT_EQ(log.text, "/dev/ttyUSB0: Connecting... ");
  EXPECT_EQ(c.state(), ProbeInFlight);
  EXPECT_FALSE(c.OnConnect("/dev/ttyUSB0"));
  EXPECT_EQ(log.text, "/dev/ttyUSB0: Connecting... Port already opened!\r\n");
  EXPECT_EQ(c.state(), ProbeInFlight);

  c.OnStop();
  log.text.clear();
  port.open_ok = false;
  PortError why;
  EXPECT_FALSE(c.OnConnect("/dev/ttyS9", &why));
  EXPECT_EQ(log.text, "/dev/ttyS9: Can't open specified port!\r\n");
  EXPECT_EQ(why.path, "/dev/ttyS9");
  EXPECT_EQ(c.state(), Idle);
}

TEST_F(ControllerTest, StopClosesAndLogsUnlessAJobRuns) {
  c.OnStop();  // nothing open
  EXPECT_EQ(log.text, "");
  EXPECT_EQ(c.state(), Idle);

  Reach(AwaitingReply);
  c.OnStop();
  EXPECT_EQ(log.text, "Stopped!\r\n");
  EXPECT_FALSE(port.open);
  EXPECT_EQ(c.state(), Idle);

  Reach(JobRunning);
  Forget();
  c.OnStop();
  EXPECT_EQ(c.state(), JobRunning);
  EXPECT_TRUE(port.open);
  EXPECT_EQ(log.text, "");
}

TEST_F(ControllerTest, CloseRequestLeavesStateThenResumes) {
  Reach(Connected);
  Forget();
  c.ClosePort();
  EXPECT_FALSE(port.open);
  EXPECT_EQ(c.state(), Connected);
  EXPECT_EQ(log.text, "");
  c.ResumeAfterClosedPort();
  EXPECT_EQ(c.state(), Idle);

  Reach(JobRunning);
  c.ClosePort();
  c.ResumeAfterClosedPort();
  EXPECT_EQ(c.state(), JobRunning);  // the job fails on the closed port and is reaped
  jobs.ended = true;
  c.Advance(Tick);
  EXPECT_EQ(c.state(), Idle) << "a closed port is no link: Connect must probe again";
  EXPECT_EQ(jobs.reaps, 1);
}

}  // namespace
}  // namespace kelvo
