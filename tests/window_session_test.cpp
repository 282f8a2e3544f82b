// What both windows do, through a view that records what the session asks of it; the port and
// the instrument are real (a pseudo-terminal and the simulator), or a strict fake where the
// bytes themselves are the point.
#include "jobs/window_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "hex/hex_file.h"
#include "jobs/job_log.h"
#include "tests/support/files.h"
#include "tests/support/sim_process.h"
#include "tests/support/update_script.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// A window without a toolkit: the test's thread is its thread. Every exit question must have
// its answer queued by the test; an unexpected one fails.
class FakeView final : public WindowView {
 public:
  std::string log;
  int progress = 0;
  std::string port, flash, eeprom;
  bool write_to_mcu = true;
  bool timer = false;
  bool ended = false;
  std::deque<bool> answers;  // to the questions, in order
  int questions = 0;
  std::string last_question;
  bool last_default_no = false;

  void AppendLog(std::string_view text) override {
    EXPECT_EQ(std::this_thread::get_id(), window_thread_) << "log written off the window thread";
    log += text;
  }
  void SetProgress(int position) override { progress = position; }
  bool WriteToMcuChecked() override { return write_to_mcu; }
  bool RewriteAllEepromChecked() override { return false; }
  std::string PathText(Memory memory) override { return memory == Memory::Flash ? flash : eeprom; }
  void SetPathText(Memory memory, const std::string& path) override {
    (memory == Memory::Flash ? flash : eeprom) = path;
  }
  std::string SelectedPortName() override { return port; }
  void StartTimer() override { timer = true; }
  void StopTimer() override { timer = false; }
  bool Ask(std::string_view question, bool default_no) override {
    ++questions;
    last_question = question;
    last_default_no = default_no;
    if (answers.empty()) {
      ADD_FAILURE() << "a question nobody expected: " << question;
      return false;
    }
    const bool yes = answers.front();
    answers.pop_front();
    return yes;
  }
  void EndWindow() override { ended = true; }
  void RunOnWindowThread(const std::function<void()>& f) override {
    if (std::this_thread::get_id() == window_thread_) {
      f();
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back(&f);
    done_.wait(lock, [&] { return std::find(calls_.begin(), calls_.end(), &f) == calls_.end(); });
  }
  void PumpEvents() override {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!calls_.empty()) {
      const std::function<void()>* f = calls_.front();
      lock.unlock();
      (*f)();
      lock.lock();
      calls_.pop_front();
      done_.notify_all();
    }
  }

 private:
  const std::thread::id window_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<const std::function<void()>*> calls_;
};

// The window's event loop: its 50 ms timer and the job's calls, until done or the time is up.
template <typename Done>
bool RunUntil(WindowSession& session, FakeView& view, Done done,
              std::chrono::milliseconds limit = 10s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (view.timer) session.OnTimer();
    view.PumpEvents();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Bench {
  test::TempDir dir;
  test::SimProcess sim;
  explicit Bench(const std::vector<std::string>& sim_args = {"--pace"}) : sim(sim_args) {
    const auto flash = test::MakeImage(FlashSize, 31);
    const auto eeprom = test::MakeImage(EepromSize, 32);
    WriteHexFile(flash.data(), dir.File("flash.hex"), FlashSize);
    WriteHexFile(eeprom.data(), dir.File("eeprom.hex"), EepromSize);
  }
  void Fill(FakeView& view) const {
    view.port = sim.path();
    view.flash = dir.File("flash.hex");
    view.eeprom = dir.File("eeprom.hex");
  }
};

bool Connect(WindowSession& session, FakeView& view) {
  session.OnConnect();
  return RunUntil(session, view,
                  [&] { return session.controller().state() == ConnState::Connected; });
}

TEST(WindowSession, CloseDuringAJobAsksFirstAndStopsBetweenCommands) {
  Bench b;
  FakeView view;
  b.Fill(view);
  {
    WindowSession session(view);
    session.Begin();
    ASSERT_TRUE(Connect(session, view)) << view.log;
    session.OnGo();
    ASSERT_TRUE(RunUntil(
        session, view, [&] { return view.progress >= 5; }, 20s))
        << view.log;

    // The close request changes nothing before the question; No lets the job go on.
    EXPECT_TRUE(session.session().port().IsOpen());
    view.answers = {false};
    session.OnCancel();
    EXPECT_EQ(view.questions, 1);
    EXPECT_NE(view.last_question.find("half-written"), std::string::npos) << view.last_question;
    EXPECT_TRUE(view.last_default_no);
    EXPECT_FALSE(view.ended);
    const int after_no = view.progress;
    ASSERT_TRUE(RunUntil(
        session, view, [&] { return view.progress > after_no + 2; }, 20s))
        << "the job did not go on after No";
    EXPECT_EQ(session.controller().state(), ConnState::JobRunning);

    // Yes: the job ends at its next command, the log says so, the window ends.
    view.answers = {true};
    session.OnCancel();
    EXPECT_EQ(view.questions, 2);
    EXPECT_TRUE(view.ended);
    EXPECT_FALSE(session.session().port().IsOpen());
    EXPECT_NE(view.log.rfind("Writing Flash...Stopped!\r\n"), std::string::npos) << view.log;
    session.Shutdown();
  }
  // No command was cut in half: a new window's probe is answered at once.
  FakeView again;
  b.Fill(again);
  WindowSession session(again);
  session.Begin();
  EXPECT_TRUE(Connect(session, again)) << again.log;
  session.Shutdown();
}

// With no job, the close question is the plain one; No leaves the port and the link as they
// were, and Go! still starts a job.
TEST(WindowSession, CloseAnsweredNoKeepsTheLink) {
  Bench b(std::vector<std::string>{});
  FakeView view;
  b.Fill(view);
  WindowSession session(view);
  session.Begin();
  ASSERT_TRUE(Connect(session, view)) << view.log;
  const std::string before = view.log;
  view.answers = {false};
  session.OnCancel();
  EXPECT_EQ(view.last_question, "Are you sure you want to exit?");
  EXPECT_FALSE(view.last_default_no);
  EXPECT_TRUE(session.session().port().IsOpen());
  EXPECT_EQ(session.controller().state(), ConnState::Connected);
  EXPECT_TRUE(RunUntil(
                  session, view, [] { return false; }, 200ms) == false);
  EXPECT_EQ(view.log, before) << "nothing logged";
  EXPECT_FALSE(view.ended);
  session.OnGo();
  EXPECT_EQ(session.controller().state(), ConnState::JobRunning);
  session.Shutdown();
}

// Once an update's reset is confirmed the link is closed, and the log says so; nothing probes
// the instrument while it starts its new firmware.
TEST(WindowSession, UpdateEndsWithTheLinkClosed) {
  Bench b({"--verbose"});
  FakeView view;
  b.Fill(view);
  WindowSession session(view);
  session.Begin();
  ASSERT_TRUE(Connect(session, view)) << view.log;
  session.OnGo();
  ASSERT_TRUE(RunUntil(
      session, view, [&] { return session.controller().state() == ConnState::Idle; }, 60s))
      << view.log;
  EXPECT_NE(view.log.find("Resetting the Instrument... Ok!\r\n" +
                          std::string(NoteText(WindowNote::RestartedAfterUpdate))),
            std::string::npos)
      << view.log;
  EXPECT_FALSE(session.session().port().IsOpen());
  const std::string served = b.sim.Log();
  EXPECT_TRUE(RunUntil(
                  session, view, [] { return false; }, 300ms) == false);
  EXPECT_EQ(b.sim.Log(), served) << "the instrument was probed after its reset";
  session.Shutdown();
}

// The window's policy runs on the one Session over any port: here a strict fake of a whole
// session, which fails on any byte the window's update was not to send. The files come from
// the path boxes, the job from the radio button, and the link closes after the reset.
TEST(WindowSession, AnUpdateOverAStrictFakeSendsThatUpdateAndNothingElse) {
  test::Update u;
  test::TempDir dir;
  WriteHexFile(u.flash.data(), dir.File("flash.hex"), FlashSize);
  WriteHexFile(u.eeprom.data(), dir.File("eeprom.hex"), EepromSize);
  test::ExpectedPort port;
  port.ExpectSession(test::kFakePort);
  u.Script(port);
  FakeView view;
  view.port = test::kFakePort;
  view.flash = dir.File("flash.hex");
  view.eeprom = dir.File("eeprom.hex");
  WindowSession session(view, port);
  session.Begin();
  ASSERT_TRUE(Connect(session, view)) << view.log;
  session.OnGo();
  ASSERT_TRUE(RunUntil(
      session, view, [&] { return session.controller().state() == ConnState::Idle; }, 30s))
      << view.log;
  EXPECT_NE(view.log.find("Resetting the Instrument... Ok!\r\n" +
                          std::string(NoteText(WindowNote::RestartedAfterUpdate))),
            std::string::npos)
      << view.log;
  session.Shutdown();
}

// Go! with no instrument connected says so and starts nothing; a failed command says why.
TEST(WindowSession, GoWithoutALinkAndAFailureSayWhy) {
  Bench b({"--fail-at", "2"});
  FakeView view;
  b.Fill(view);
  WindowSession session(view);
  session.Begin();
  session.OnGo();
  EXPECT_TRUE(view.log.ends_with(NoteText(WindowNote::NotConnected))) << view.log;
  EXPECT_EQ(session.controller().state(), ConnState::Idle);
  ASSERT_TRUE(Connect(session, view)) << view.log;
  session.OnGo();
  ASSERT_TRUE(RunUntil(
      session, view, [&] { return session.controller().state() == ConnState::Connected; }, 20s));
  EXPECT_TRUE(
      view.log.ends_with("Writing Flash... Failed!\r\nwrite flash page 1 (0x00200): "
                         "wrong reply byte 0x30, expected 0x31 ('1')\r\n"))
      << view.log;
  session.Shutdown();
}

// A read-out whose files exist asks once, No the default; No starts nothing.
TEST(WindowSession, ReadOutAsksBeforeReplacingFiles) {
  Bench b(std::vector<std::string>{});
  FakeView view;
  b.Fill(view);
  view.write_to_mcu = false;
  view.flash = b.dir.File("new.hex");  // not there: only the EEPROM file is named
  WindowSession session(view);
  session.Begin();
  ASSERT_TRUE(Connect(session, view)) << view.log;
  view.answers = {false};
  session.OnGo();
  EXPECT_EQ(view.questions, 1);
  EXPECT_TRUE(view.last_default_no);
  EXPECT_NE(view.last_question.find(view.eeprom), std::string::npos) << view.last_question;
  EXPECT_EQ(view.last_question.find(view.flash), std::string::npos) << view.last_question;
  EXPECT_EQ(session.controller().state(), ConnState::Connected);
  view.answers = {true};
  session.OnGo();
  EXPECT_EQ(session.controller().state(), ConnState::JobRunning);
  ASSERT_TRUE(RunUntil(
      session, view, [&] { return session.controller().state() == ConnState::Connected; }, 20s));
  EXPECT_TRUE(view.log.ends_with("Writing EEPROM file... Ok!\r\n")) << view.log;
  session.Shutdown();
}

// The exit question says what a running read-out puts at stake, not an update's words; an exit
// answered Yes while the job thread is still getting ready (before its first command) is kept.
TEST(WindowSession, ExitDuringAReadOutSaysWhatItLosesAndIsNeverForgotten) {
  Bench b;
  FakeView view;
  b.Fill(view);
  view.write_to_mcu = false;
  view.flash = b.dir.File("out-flash.hex");
  view.eeprom = b.dir.File("out-eeprom.hex");
  WindowSession session(view);
  session.Begin();
  ASSERT_TRUE(Connect(session, view)) << view.log;
  session.OnGo();
  ASSERT_TRUE(RunUntil(
      session, view, [&] { return view.progress >= 2; }, 20s))
      << view.log;
  view.answers = {false};
  session.OnCancel();
  EXPECT_EQ(view.last_question,
            "A read-out is running. Exiting now ends it at its next command and saves nothing: "
            "files that were there stay as they were.\n\nAre you sure you want to exit?");
  EXPECT_TRUE(view.last_default_no);
  session.Shutdown();

  // Yes at once after Go!: the job has not asked for its request yet, and still stops.
  FakeView again;
  b.Fill(again);
  WindowSession second(again);
  second.Begin();
  ASSERT_TRUE(Connect(second, again)) << again.log;
  second.OnGo();
  again.answers = {true};
  second.OnCancel();
  EXPECT_TRUE(again.ended);
  EXPECT_NE(again.log.rfind("Writing Flash...Stopped!\r\n"), std::string::npos) << again.log;
  EXPECT_EQ(again.log.find("Resetting"), std::string::npos) << "the exit was forgotten";
  second.Shutdown();
}

// Go! while the probe waits keeps the connection line whole: its note follows on a line of its
// own once the line has ended. Stop drops it: the user has done what it would say.
TEST(WindowSession, GoDuringTheProbeWaitsForTheConnectionLine) {
  Bench b({"--boot-delay", "600"});
  FakeView view;
  b.Fill(view);
  WindowSession session(view);
  session.Begin();
  session.OnConnect();
  session.OnGo();
  session.OnGo();
  const std::string open_line = b.sim.path() + ": Connecting... ";
  EXPECT_TRUE(view.log.ends_with(open_line)) << view.log;
  ASSERT_TRUE(RunUntil(session, view, [&] {
    return session.controller().state() == ConnState::Connected;
  })) << view.log;
  EXPECT_TRUE(view.log.ends_with(open_line + " OK!\r\n" +
                                 std::string(NoteText(WindowNote::StillConnecting))))
      << view.log;
  session.OnStop();

  const std::string before = view.log;
  session.OnConnect();
  session.OnGo();
  session.OnStop();
  EXPECT_EQ(view.log, before + open_line + "Stopped!\r\n");
  session.Shutdown();
}

// A read-out with an empty EEPROM path box says that no file was named, and nothing after it
// that contradicts it.
TEST(WindowSession, ReadOutWithAnEmptyPathSaysNoFileWasNamed) {
  Bench b(std::vector<std::string>{});
  FakeView view;
  b.Fill(view);
  view.write_to_mcu = false;
  view.flash = b.dir.File("out-flash.hex");
  view.eeprom.clear();
  WindowSession session(view);
  session.Begin();
  ASSERT_TRUE(Connect(session, view)) << view.log;
  session.OnGo();
  ASSERT_TRUE(RunUntil(
      session, view, [&] { return session.controller().state() == ConnState::Connected; }, 20s));
  EXPECT_TRUE(
      view.log.ends_with("Writing EEPROM file... Error: creating file!\r\n"
                         "no file was named\r\n"))
      << view.log;
  session.Shutdown();
}

TEST(WindowSession, DroppedFilesFillTheBoxes) {
  FakeView view;
  WindowSession session(view);
  session.OnFilesDropped({"/fw/a eeprom.hex"}, Memory::Flash);
  EXPECT_EQ(view.flash, "/fw/a eeprom.hex") << "the box it was dropped on decides";
  session.OnFilesDropped({"/fw/B.EEP", "/fw/main.hex"}, std::nullopt);
  EXPECT_EQ(view.eeprom, "/fw/B.EEP");
  EXPECT_EQ(view.flash, "/fw/main.hex");
  session.OnFilesDropped({}, Memory::Eeprom);
  EXPECT_EQ(view.eeprom, "/fw/B.EEP");
}

}  // namespace
}  // namespace kelvo
