#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "jobs/job_host.h"
#include "jobs/programmer.h"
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
  virtual std::string SelectedPortName() = 0;
  // The controller's 50 ms timer, which calls WindowSession::OnTimer.
  virtual void StartTimer() = 0;
  virtual void StopTimer() = 0;
  // "Are you sure you want to exit?": true for Yes.
  virtual bool AskToExit() = 0;
  virtual void EndWindow() = 0;
  // Carries f out on the window's thread while the calling job thread waits, as a sent window
  // message is; on the window's thread itself, at once.
  virtual void RunOnWindowThread(const std::function<void()>& f) = 0;
  // Handles the window's pending events once, briefly, so that a job's calls get through while
  // the window waits for it.
  virtual void PumpEvents() = 0;
};

// What both windows do beyond drawing: the instructions, Connect and why it failed, Stop and
// Go!, the jobs' requests and events, and the close sequence with its exit question.
class WindowSession final : public JobHost, public LogSink {
 public:
  explicit WindowSession(WindowView& view);

  // The window is up: the instructions in the log, the bar at 0, the timer running.
  void Begin();
  void OnTimer() { programmer_.controller().OnTimer(); }
  void OnConnect();
  void OnStop() { programmer_.controller().OnStop(); }
  void OnGo() { programmer_.controller().OnGo(); }
  // A close request (the title bar's close box, Alt+F4). With no job running the port closes
  // (its settings put back, nothing logged) and the timer stops before the question, which
  // OnCancel then asks. While a job runs nothing happens before the question.
  void OnCloseRequest();
  // The exit question (after a close request, or on Escape). No: everything goes on; after a
  // close request the window takes ticks again with the port closed. Yes: a running job ends
  // at its next command, logged as a stop; then the port closes and the window ends.
  void OnCancel();
  // Before the window goes (its destructor calls it, while the view still works): a job still
  // running ends at once on the closed port.
  void Shutdown();

  Controller& controller() { return programmer_.controller(); }
  Programmer& programmer() { return programmer_; }

  // The jobs' host: called on the job thread, carried out on the window's thread.
  JobRequest Request() override;
  void OnEvent(const JobEvent& event) override;
  bool StopRequested() override { return stop_.load(); }
  // The controller's texts, on the window's thread.
  void AppendLog(std::string_view text) override { view_.AppendLog(text); }

 private:
  template <typename F>
  auto OnWindowThread(F f);
  void ShowEvent(const JobEvent& event);
  // Waits, keeping the window's events going, until the running job has ended and is reaped.
  void WaitForJob();

  WindowView& view_;
  Programmer programmer_;
  std::atomic<bool> stop_{false};
  bool job_stopped_ = false;  // the last job ended at a stop the window asked for
  bool close_requested_ = false;
};

}  // namespace kelvo
