#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "jobs/job_host.h"
#include "link/controller.h"

namespace kelvo::cli {

enum class ProgressStyle { Auto, Bar, Json, None };

struct ConsoleInputs {
  JobKind kind = JobKind::Update;
  bool rewrite_all_eeprom = false;
  bool only_changed = false;
  std::string flash_path;
  std::string eeprom_path;
  // An update's two files as read and checked before the device was touched: the job loads
  // these bytes, never the path again.
  std::vector<uint8_t> flash_text;
  std::vector<uint8_t> eeprom_text;
  // write --backup: the job first reads the device into these two new files.
  std::string backup_flash_path;
  std::string backup_eeprom_path;
};

// One phase of a job as it ended: "Writing Flash", "Ok!", 22.4 s.
struct PhaseRecord {
  std::string phase;
  std::string result;
  double seconds = 0;
  PhaseOutcome outcome = PhaseOutcome::Ok;
};

// The job host of the command line: the log on stdout with "\n" line ends, progress on stderr
// as a bar (on a terminal) or as JSON lines. With a prefix (several ports at once), every log
// line is written whole behind it, and JSON progress records name the port. Phases, outcome and
// reasons are taken from the job's events, never from the log's words.
class ConsoleHost final : public JobHost, public LogSink {
 public:
  // port: the port the job runs on, named in every progress record; prefixed: several ports
  // run at once, and each log line is written behind "[port] ".
  ConsoleHost(ConsoleInputs inputs, ProgressStyle style, std::string port = {},
              bool prefixed = false, FILE* out = stdout, FILE* err = stderr);
  ~ConsoleHost() override { Finish(); }

  // The controller's texts.
  void AppendLog(std::string_view text) override;
  JobRequest Request() override;
  void OnEvent(const JobEvent& event) override;
  bool StopRequested() override;
  // The backup's read-out has ended well: the next job is the update itself.
  void EndBackup() { backing_up_ = false; }

  // Writes out what is still held back and clears the bar.
  void Finish();
  bool saw_failure() const { return saw_failure_; }
  bool saw_warning() const { return saw_warning_; }
  // The reasons the job gave, each behind the phase it ended, e.g. "Writing Flash: write flash
  // page 17 (0x02200): no reply within 2000 ms".
  const std::vector<std::string>& reasons() const { return reasons_; }
  // The phases in the order they ended, the first that did not end Ok (empty when none), and
  // the phase the job was in last.
  const std::vector<PhaseRecord>& phases() const { return phases_; }
  std::string failed_phase() const;
  const std::string& last_phase() const { return phase_; }
  // Flash pages an update wrote; -1 when no flash was written.
  int pages_written() const { return pages_written_; }
  // The SHA-256 of the bytes a read-out saved in a box's file, or a backup before an update;
  // empty when none was saved.
  const std::string& saved_sha256(Memory memory) const {
    return saved_sha256_[memory == Memory::Flash ? 0 : 1];
  }
  const std::string& backup_sha256(Memory memory) const {
    return backup_sha256_[memory == Memory::Flash ? 0 : 1];
  }

 private:
  void ClearBar();
  void DrawBar();
  void CheckOutput();

  void WriteLines(std::string& held);
  void Print(std::string_view text);
  void Progress(const ProgressMoved& moved);

  ConsoleInputs inputs_;
  ProgressStyle style_;
  std::string port_label_;
  std::string prefix_;  // "[/dev/ttyUSB0] " before each log line, or nothing
  FILE* out_;
  FILE* err_;
  std::string held_;   // text of the open log line, held back while the bar owns the terminal
  std::string phase_;  // the last step text, without its dots
  bool bar_shown_ = false;
  int position_ = 0;
  uint32_t done_ = 0;
  uint32_t units_ = 0;
  uint32_t wire_bytes_ = 0;  // of the current phase
  std::vector<std::string> reasons_;
  std::vector<PhaseRecord> phases_;
  std::string saved_sha256_[2];
  std::string backup_sha256_[2];
  bool backing_up_ = false;
  int pages_written_ = -1;
  // The last progress record written, so that a record is written only when the position moves.
  std::string printed_phase_;
  int printed_position_ = -1;
  bool saw_failure_ = false;
  bool saw_warning_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point phase_start_;
};

}  // namespace kelvo::cli
