#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/queued_output.h"
#include "jobs/device_session.h"
#include "jobs/job_progress.h"

namespace kelvo::cli {

enum class ProgressStyle { Auto, Bar, Json, None };

// The session host of the one-shot commands: the log on stdout with "\n" line ends, progress
// on stderr as a bar (on a terminal) or as JSON lines. With a prefix (several ports at once),
// every log line is written whole behind it, and JSON progress records name the port.
class ConsoleHost final : public SessionHost {
 public:
  // port: the port the job runs on, named in every progress record; prefix: several run at
  // once, and each log line is written whole behind it ("[/dev/ttyUSB1] "); json_fields: more
  // members for the progress records (",\"slot\":\"A\""). wire_bytes: what the whole run
  // moves on the line, for its time left.
  ConsoleHost(ProgressStyle style, uint32_t wire_bytes, std::string port = {},
              std::string prefix = {}, std::string json_fields = {}, FILE* out = stdout,
              FILE* err = stderr);
  ~ConsoleHost() override { Finish(); }

  // The controller's texts.
  void OnNote(const ControllerNote& note) override;
  void OnLinkEvent(const LinkEvent& event) override;
  void OnJobEvent(SessionPart part, const JobEvent& event) override;
  bool StopRequested() override;
  ReadFirstPlan OnReadFirst(const std::vector<EepromBytesRead>& read) override {
    return on_read_first ? on_read_first(read) : SessionHost::OnReadFirst(read);
  }
  // What the front end makes of the unit's id bytes (the production rules' PlanAfterRead).
  std::function<ReadFirstPlan(const std::vector<EepromBytesRead>&)> on_read_first;

  // Writes out what is still held back and clears the bar.
  void Finish();

  // Where the text goes when out or err may stop taking it (the station's slots): queues that
  // never block the job.
  struct Queues {
    QueuedOutput* out = nullptr;
    QueuedOutput* err = nullptr;
  };
  void Queue(Queues queues) { queues_ = queues; }

 private:
  void ClearBar();
  void DrawBar();
  void CheckOutput();

  void WriteLines(std::string& held);
  void Print(std::string_view text);
  void Progress();
  void Put(FILE* file, const std::string& text);

  ProgressStyle style_;
  std::string port_label_;
  std::string prefix_;  // "[/dev/ttyUSB0] " before each log line, or nothing
  std::string json_fields_;
  FILE* out_;
  FILE* err_;
  Queues queues_;
  std::string held_;  // text of the open log line, held back while the bar owns the terminal
  bool bar_shown_ = false;
  JobProgress progress_;
  // The last progress record written, so that a record is written only when the position moves.
  std::string printed_phase_;
  int printed_position_ = -1;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kelvo::cli
