#include "jobs/window_session.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/printable.h"
#include "jobs/job_log.h"

namespace kelvo {

namespace {

constexpr std::string_view kExitQuestion = "Are you sure you want to exit?";

// The exit question while a job runs, in words true for that job: only an update leaves the
// instrument half-written.
std::string_view ExitDuringJobQuestion(JobKind kind) {
  switch (kind) {
    case JobKind::Readout:
      return "A read-out is running. Exiting now ends it at its next command and saves nothing: "
             "files that were there stay as they were.\n\nAre you sure you want to exit?";
    case JobKind::Verify:
    case JobKind::ReadEepromBytes:
      return "A verify is running. Exiting now ends it at its next command; nothing was written "
             "to the Instrument.\n\nAre you sure you want to exit?";
    case JobKind::Update:
      break;
  }
  return "A job is running. Exiting now ends it at its next command and leaves the Instrument "
         "half-written; it can be updated again after that.\n\nAre you sure you want to exit?";
}

// Whether a read-out would replace something at path: anything there counts, also a file the
// save will then refuse (held by another program), which must not pass for a free name.
bool FileExists(const std::string& path) {
  std::error_code error;
  const std::u8string name(path.begin(), path.end());
  return !path.empty() && std::filesystem::exists(std::filesystem::path(name), error);
}

// The memory a file's name suggests: EEPROM when it says so, else flash.
Memory MemoryByName(const std::string& path) {
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.find("eeprom") != std::string::npos || name.find(".eep") != std::string::npos
             ? Memory::Eeprom
             : Memory::Flash;
}

}  // namespace

WindowSession::WindowSession(WindowView& view) : view_(view), session_(*this, *this) {}

WindowSession::WindowSession(WindowView& view, Port& port)
    : view_(view), session_(*this, *this, port) {}

void WindowSession::Begin() {
  view_.AppendLog(NoteText(WindowNote::Instructions));
  view_.SetProgress(0);
  view_.StartTimer();
}

void WindowSession::OnConnect() {
  PortError error;
  const bool was_open = session_.port().IsOpen();
  if (!controller().OnConnect(view_.SelectedPortName(), &error) && !was_open) {
    // The fixed text says that it failed; the next line says why.
    view_.AppendLog(PortErrorLine(error));
  }
}

void WindowSession::OnTimer() {
  controller().OnTimer();
  if (restarted_ && controller().state() == ConnState::Connected) {
    restarted_ = false;
    controller().Disconnect();
    view_.AppendLog(NoteText(WindowNote::RestartedAfterUpdate));
  }
}

void WindowSession::OnGo() {
  switch (controller().state()) {
    case ConnState::Idle:
      view_.AppendLog(NoteText(WindowNote::NotConnected));
      return;
    case ConnState::Connected:
      break;
    case ConnState::JobRunning:
      return;
    default:
      // The connection line is still open: the note follows once it ends.
      connecting_note_ = true;
      return;
  }
  const bool update = view_.WriteToMcuChecked();
  if (!update) {
    std::string existing;
    for (const Memory memory : {Memory::Flash, Memory::Eeprom}) {
      const std::string path = view_.PathText(memory);
      if (FileExists(path)) existing += "\n" + Printable(path);
    }
    if (!existing.empty() &&
        !view_.Ask("The read-out replaces these files with what the Instrument holds:\n" +
                       existing + "\n\nReplace them?",
                   true)) {
      return;
    }
  }
  // Cleared here, on the window's thread, before the job starts: an exit answered Yes while the
  // job thread is still getting ready must not be forgotten.
  session_.ClearStop();
  job_kind_ = update ? JobKind::Update : JobKind::Readout;
  controller().OnGo();
}

void WindowSession::OnStop() {
  connecting_note_ = false;  // the user has done what the note would say
  controller().OnStop();
}

void WindowSession::OnNote(const ControllerNote& note) {
  view_.AppendLog(ControllerText(note));
  if (connecting_note_ && note.kind != ControllerNote::Connecting) {
    connecting_note_ = false;
    view_.AppendLog(NoteText(WindowNote::StillConnecting));
  }
}

void WindowSession::OnFilesDropped(const std::vector<std::string>& paths,
                                   std::optional<Memory> memory) {
  if (paths.empty()) return;
  if (memory) {
    view_.SetPathText(*memory, paths.front());
    return;
  }
  for (const std::string& path : paths) view_.SetPathText(MemoryByName(path), path);
}

void WindowSession::OnCancel() {
  const bool job_running = session_.jobs().Active();
  if (!view_.Ask(job_running ? ExitDuringJobQuestion(job_kind_) : kExitQuestion, job_running)) {
    return;
  }
  if (session_.jobs().Active()) {
    // Never cut a job in the middle of a command: it ends at the next one.
    session_.StopJob([this] { view_.PumpEvents(); });
    if (job_stopped_) controller().OnStop();  // "Stopped!", where the log stands
  }
  controller().ClosePort();
  view_.StopTimer();
  view_.EndWindow();
}

void WindowSession::Shutdown() {
  view_.StopTimer();
  session_.StopJob([this] { view_.PumpEvents(); }, /*now=*/true);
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
  // Each control is read where the job needs it: the radio button now, the check box when the
  // EEPROM is reached, each path at its file's step. The window's thread reads these flags as it
  // ticks.
  JobRequest request;
  request.kind = OnWindowThread([this] {
    job_stopped_ = false;
    restarted_ = false;
    job_kind_ = view_.WriteToMcuChecked() ? JobKind::Update : JobKind::Readout;
    return job_kind_;
  });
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
    if (ended->phase == Phase::Resetting && ended->outcome == PhaseOutcome::Ok) restarted_ = true;
  }
  if (const auto* failed = std::get_if<JobFailed>(&event)) {
    // Why, on the line under the failed phase, as for a port that does not open.
    view_.AppendLog(ReasonLine(*failed));
    return;
  }
  const std::string text = LogText(event);
  if (!text.empty()) view_.AppendLog(text);
}

}  // namespace kelvo
