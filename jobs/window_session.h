#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job_host.h"
#include "jobs/session.h"
#include "link/controller.h"

namespace kelvo {

// What a window's toolkit does for the session. Called on the window's thread.
class WindowView {
 public:
  virtual ~WindowView() = default;
  // Appends text (lines end with "\r\n") at the end of the log box.
  virtual void AppendLog(std::string_view text) = 0;
  virtual void SetProgress(int position) = 0;
  virtual bool WriteToMcuChecked() = 0;
  virtual bool RewriteAllEepromChecked() = 0;
  // The path box's whole text: cutting it short would open or replace a different file.
  virtual std::string PathText(Memory memory) = 0;
  virtual void SetPathText(Memory memory, const std::string& path) = 0;
  virtual std::string SelectedPortName() = 0;
  // The controller's 50 ms timer, which calls WindowSession::OnTimer.
  virtual void StartTimer() = 0;
  virtual void StopTimer() = 0;
  // A question with Yes and No: true for Yes. default_no: No is the default button, where a
  // careless Enter must not do harm.
  virtual bool Ask(std::string_view question, bool default_no) = 0;
  virtual void EndWindow() = 0;
  // Carries f out on the window's thread while the calling job thread waits, as a sent window
  // message is; on the window's thread itself, at once.
  virtual void RunOnWindowThread(const std::function<void()>& f) = 0;
  // Handles the window's pending events once, briefly, so that a job's calls get through while
  // the window waits for it.
  virtual void PumpEvents() = 0;
};

// The window's policy over its Session, the same for both windows, beyond drawing: the
// instructions, Connect and why it failed, Stop and Go!, the jobs' requests (read from the
// window's controls as the job needs them) and events, and the close sequence with its exit
// question.
class WindowSession final : public JobHost, public LogSink {
 public:
  // On the session's own serial port.
  explicit WindowSession(WindowView& view);
  // On a port from outside (a test's strict fake), which must outlive the session.
  WindowSession(WindowView& view, Port& port);

  // The window is up: the instructions in the log, the bar at 0, the timer running.
  void Begin();
  // The 50 ms tick. After an update whose reset was confirmed the link is closed: the
  // instrument starts its new firmware, and a probe now would hold it in its bootloader.
  void OnTimer();
  void OnConnect();
  // Stop: closes the port unless a job runs; a Go! note still waiting for the connection line
  // is dropped.
  void OnStop();
  // Go!: starts the chosen job when an instrument is connected, else says why nothing starts
  // (while the probe waits, on a line of its own once the connection line has ended).
  // A read-out whose files exist asks first (default No): it would replace them.
  void OnGo();
  // Files dropped on the window: on a path box (memory given) the first fills that box;
  // elsewhere each fills the box its name suggests (EEPROM when it says so, else flash).
  void OnFilesDropped(const std::vector<std::string>& paths, std::optional<Memory> memory);
  // The exit question (after a close request, the title bar's close box or Alt+F4, or on
  // Escape): nothing happens before it; during a job it says what is at
  // stake and No is its default. No: nothing changes, the port and the link stay. Yes: a
  // running job ends at its next command, logged as a stop; then the port closes and the
  // window ends.
  void OnCancel();
  // Before the window goes (its destructor calls it, while the view still works): a job still
  // running ends at once on the closed port.
  void Shutdown();

  Controller& controller() { return session_.controller(); }
  Session& session() { return session_; }

  // The jobs' host: called on the job thread, carried out on the window's thread.
  JobRequest Request() override;
  void OnEvent(const JobEvent& event) override;
  // The session's stop alone (the window asks it with the exit question).
  bool StopRequested() override { return false; }
  // The controller's notes, on the window's thread.
  void OnNote(const ControllerNote& note) override;

 private:
  template <typename F>
  auto OnWindowThread(F f);
  void ShowEvent(const JobEvent& event);
  WindowView& view_;
  Session session_;
  bool job_stopped_ = false;      // the last job ended at a stop the window asked for
  bool restarted_ = false;        // the running update's reset was confirmed
  bool connecting_note_ = false;  // Go! during the probe: its note follows the connection line
  JobKind job_kind_ = JobKind::Update;  // the job running or last run, for the exit question
};

}  // namespace kelvo
