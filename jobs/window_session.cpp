#include "jobs/window_session.h"

#include <cstring>

#include "base/printable.h"
#include "base/system_error.h"
#include "jobs/job_log.h"

namespace kelvo {

namespace {

// The nine instruction texts and the empty line after them, written when the window is up.
constexpr std::string_view kInstructions =
    "1) Turn off the Instrument;\r\n"
    "2) Connect the Instrument to the PC;\r\n"
    "3) Select port;\r\n"
    "4) Press \"Connect\";\r\n"
    "5) Turn on the Instrument;\r\n"
    "6) Select \"Write to MCU\" to update firmware, or \"Read from MCU\" to save current \r\n"
    "    firmware to files (Flash & EEPROM).\r\n"
    "    Leave \"Rewrite All EEPROM Data\" unchecked!;\r\n"
    "7) Select files (Flash & EEPROM);\r\n"
    "8) Press \"Go!\", process will take about 60 seconds, see the results in the Log window;\r\n"
    "9) Close the program.\r\n\r\n";

bool IsLoad(Phase phase) {
  return phase == Phase::ReadingFlashFile || phase == Phase::ReadingEepromFile;
}

}  // namespace

WindowSession::WindowSession(WindowView& view) : view_(view), programmer_(*this, *this) {}

void WindowSession::Begin() {
  view_.AppendLog(kInstructions);
  view_.SetProgress(0);
  view_.StartTimer();
}

void WindowSession::OnConnect() {
  PortError error;
  const bool was_open = programmer_.port().IsOpen();
  if (!controller().OnConnect(view_.SelectedPortName(), &error) && !was_open) {
    // The fixed text says that it failed; the next line says why.
    view_.AppendLog(DescribePortError(error) + "\r\n");
  }
}

void WindowSession::OnCloseRequest() {
  if (programmer_.jobs().Active()) return;
  controller().ClosePort();  // settings put back, nothing logged, state left alone
  view_.StopTimer();
  close_requested_ = true;
}

void WindowSession::OnCancel() {
  const bool after_close = close_requested_;
  close_requested_ = false;
  const bool job_running = programmer_.jobs().Active();
  if (!view_.AskToExit()) {
    if (after_close && !job_running) {
      // The port stays closed; the window takes ticks and transfer ends again.
      controller().ResumeAfterClosedPort();
      view_.StartTimer();
    }
    return;
  }
  if (programmer_.jobs().Active()) {
    // Never cut a job in the middle of a command: it ends at the next one.
    stop_ = true;
    WaitForJob();
    if (job_stopped_) controller().OnStop();  // "Stopped!", where the log stands
  }
  controller().ClosePort();
  view_.StopTimer();
  view_.EndWindow();
}

void WindowSession::WaitForJob() {
  ThreadJobRunner& jobs = programmer_.jobs();
  while (jobs.Active() && !jobs.HasEnded()) view_.PumpEvents();
  if (controller().state() == ConnState::JobRunning) controller().Advance(ControllerEvent::Tick);
}

void WindowSession::Shutdown() {
  view_.StopTimer();
  if (programmer_.jobs().Active()) {
    stop_ = true;
    controller().ClosePort();  // the job's transfers now fail at once
    WaitForJob();
  }
  controller().ClosePort();
}

template <typename F>
auto WindowSession::OnWindowThread(F f) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    view_.RunOnWindowThread(f);
  } else {
    R result{};
    view_.RunOnWindowThread([&] { result = f(); });
    return result;
  }
}

JobRequest WindowSession::Request() {
  stop_ = false;
  job_stopped_ = false;
  // Each control is read where the job needs it: the radio button now, the check box when the
  // EEPROM is reached, each path at its file's step.
  JobRequest request;
  request.kind = OnWindowThread([this] { return view_.WriteToMcuChecked(); }) ? JobKind::Update
                                                                              : JobKind::Readout;
  request.all_eeprom = [this] {
    return OnWindowThread([this] { return view_.RewriteAllEepromChecked(); });
  };
  request.flash.path = [this] {
    return OnWindowThread([this] { return view_.PathText(Memory::Flash); });
  };
  request.eeprom.path = [this] {
    return OnWindowThread([this] { return view_.PathText(Memory::Eeprom); });
  };
  return request;
}

void WindowSession::OnEvent(const JobEvent& event) {
  OnWindowThread([&] { ShowEvent(event); });
}

void WindowSession::ShowEvent(const JobEvent& event) {
  if (const auto* moved = std::get_if<ProgressMoved>(&event)) {
    view_.SetProgress(moved->position);
    return;
  }
  if (const auto* ended = std::get_if<PhaseEnded>(&event)) {
    if (ended->outcome == PhaseOutcome::Stopped) job_stopped_ = true;
  }
  if (const auto* failed = std::get_if<JobFailed>(&event)) {
    // A file that did not open or read: the system's reason on the next line, as for a port.
    const auto* file = std::get_if<FileFailure>(&failed->facts);
    if (file && IsLoad(failed->phase) && file->error_number != 0) {
      view_.AppendLog(Printable(file->path) + ": " + FileErrorText(file->error_number) + "\r\n");
    }
    return;
  }
  const std::string text = LogText(event);
  if (!text.empty()) view_.AppendLog(text);
}

}  // namespace kelvo
