#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "jobs/job_host.h"

namespace kelvo::cli {

enum class ProgressStyle { Auto, Bar, Json, None };

struct ConsoleInputs {
  bool write_to_mcu = true;
  bool rewrite_all_eeprom = false;
  std::string flash_path;
  std::string eeprom_path;
};

// The job host of the command line: the log on stdout with "\n" line ends, progress on stderr
// as a bar (on a terminal) or as JSON lines.
class ConsoleHost final : public JobHost {
 public:
  ConsoleHost(ConsoleInputs inputs, ProgressStyle style, FILE* out = stdout, FILE* err = stderr);
  ~ConsoleHost() override { Finish(); }

  void AppendLog(std::string_view text) override;
  void SetProgress(int position) override;
  bool WriteToMcu() override { return inputs_.write_to_mcu; }
  bool RewriteAllEeprom() override { return inputs_.rewrite_all_eeprom; }
  std::string ReadPath(PathBox box) override {
    return box == PathBox::Flash ? inputs_.flash_path : inputs_.eeprom_path;
  }
  bool StopRequested() override;

  // Writes out what is still held back and clears the bar.
  void Finish();
  bool saw_failure() const { return saw_failure_; }
  bool saw_warning() const { return saw_warning_; }

 private:
  void ClearBar();
  void DrawBar();

  ConsoleInputs inputs_;
  ProgressStyle style_;
  FILE* out_;
  FILE* err_;
  std::string held_;   // text of the open log line, held back while the bar owns the terminal
  std::string phase_;  // the last step text, without its dots
  bool bar_shown_ = false;
  int position_ = 0;
  bool saw_failure_ = false;
  bool saw_warning_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point phase_start_;
};

}  // namespace kelvo::cli
