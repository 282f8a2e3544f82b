#include "cli/console_host.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/json.h"
#include "cli/signals.h"
#include "cli/system.h"
#include "files/safe_save.h"
#include "jobs/job_log.h"

namespace kelvo::cli {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

ConsoleHost::ConsoleHost(ConsoleInputs inputs, ProgressStyle style, std::string port, bool prefixed,
                         FILE* out, FILE* err)
    : inputs_(std::move(inputs)),
      style_(style),
      port_label_(std::move(port)),
      prefix_(prefixed ? "[" + port_label_ + "] " : std::string()),
      out_(out),
      err_(err) {
  backing_up_ = !inputs_.backup_flash_path.empty();
  if (style_ == ProgressStyle::Auto) {
    // One bar per terminal: with several ports the log lines say how each is getting on.
    style_ = IsTerminal(err_) && prefix_.empty() ? ProgressStyle::Bar : ProgressStyle::None;
  }
  if (style_ == ProgressStyle::Bar && !prefix_.empty()) style_ = ProgressStyle::None;
  start_ = phase_start_ = Clock::now();
}

bool ConsoleHost::StopRequested() {
  return cli::StopRequested();
}

JobRequest ConsoleHost::Request() {
  JobRequest r;
  r.kind = backing_up_ ? JobKind::Readout : inputs_.kind;
  r.all_eeprom = [this] { return inputs_.rewrite_all_eeprom; };
  r.only_changed_pages = inputs_.only_changed;
  const bool backup = backing_up_;
  r.flash.path = [this, backup] { return backup ? inputs_.backup_flash_path : inputs_.flash_path; };
  r.eeprom.path = [this, backup] {
    return backup ? inputs_.backup_eeprom_path : inputs_.eeprom_path;
  };
  if (r.kind != JobKind::Readout) {
    // The bytes read and checked before the device was touched, never the path again.
    r.flash.checked_text = inputs_.flash_text;
    r.eeprom.checked_text = inputs_.eeprom_text;
  }
  return r;
}

void ConsoleHost::OnEvent(const JobEvent& event) {
  if (const auto* started = std::get_if<PhaseStarted>(&event)) {
    phase_ = std::string(PhaseTitle(started->phase));
    phase_start_ = Clock::now();
    position_ = 0;
    done_ = 0;
    units_ = started->units;
    wire_bytes_ = started->wire_bytes;
  } else if (const auto* moved = std::get_if<ProgressMoved>(&event)) {
    Progress(*moved);
  } else if (const auto* ended = std::get_if<PhaseEnded>(&event)) {
    if (ended->outcome == PhaseOutcome::Failed || ended->outcome == PhaseOutcome::NoData) {
      saw_failure_ = true;
    }
    if (ended->outcome == PhaseOutcome::Warning) saw_warning_ = true;
    phases_.push_back({std::string(PhaseTitle(ended->phase)), ResultText(*ended),
                       Seconds(Clock::now() - phase_start_), ended->outcome});
  } else if (const auto* failed = std::get_if<JobFailed>(&event)) {
    saw_failure_ = true;
    reasons_.push_back(std::string(PhaseTitle(failed->phase)) + ": " + FailureReason(*failed));
  } else if (const auto* written = std::get_if<FlashWritten>(&event)) {
    pages_written_ = static_cast<int>(written->pages);
  } else if (const auto* saved = std::get_if<FileSaved>(&event)) {
    (backing_up_ ? backup_sha256_ : saved_sha256_)[saved->memory == Memory::Flash ? 0 : 1] =
        Sha256Hex(reinterpret_cast<const uint8_t*>(saved->text.data()), saved->text.size());
  }
  const std::string text = LogText(event);
  if (!text.empty()) Print(text);
}

std::string ConsoleHost::failed_phase() const {
  for (const PhaseRecord& p : phases_) {
    if (p.outcome != PhaseOutcome::Ok) return p.phase;
  }
  return {};
}

// A reader of stdout that went away ends the run as its SIGPIPE would, also when the signal is
// ignored; never by dying in the middle of a command.
void ConsoleHost::CheckOutput() {
  if (std::ferror(out_) && errno == EPIPE) RequestStop(kStdoutClosed);
}

void ConsoleHost::AppendLog(std::string_view text) {
  Print(text);
}

void ConsoleHost::Print(std::string_view text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    plain += text[i];
  }
  if (style_ != ProgressStyle::Bar && prefix_.empty()) {
    std::fputs(plain.c_str(), out_);
    std::fflush(out_);
    CheckOutput();
    return;
  }
  // With a bar on the same terminal, or other ports' lines on the same stdout, lines are
  // written whole only, so they never interleave.
  held_ += plain;
  WriteLines(held_);
}

void ConsoleHost::WriteLines(std::string& held) {
  const size_t end = held.rfind('\n');
  if (end == std::string::npos) return;
  ClearBar();
  std::string lines;
  for (size_t from = 0; from <= end;) {
    const size_t eol = held.find('\n', from);
    lines += prefix_ + held.substr(from, eol - from + 1);
    from = eol + 1;
  }
  std::fwrite(lines.data(), 1, lines.size(), out_);  // one write: whole lines between ports
  std::fflush(out_);
  CheckOutput();
  held.erase(0, end + 1);
}

void ConsoleHost::Progress(const ProgressMoved& moved) {
  const int position = moved.position;
  position_ = position;
  done_ = moved.done;
  const auto now = Clock::now();
  if (style_ == ProgressStyle::Json) {
    if (position == printed_position_ && phase_ == printed_phase_) return;
    printed_position_ = position;
    printed_phase_ = phase_;
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", Seconds(now - start_));
    const std::string record =
        "{\"port\":" + JsonString(port_label_) + ",\"phase\":" + JsonString(phase_) +
        ",\"position\":" + std::to_string(position) + ",\"elapsed\":" + elapsed + "}\n";
    std::fputs(record.c_str(), err_);
    std::fflush(err_);
  } else if (style_ == ProgressStyle::Bar) {
    DrawBar();
  }
}

void ConsoleHost::DrawBar() {
  const double elapsed = Seconds(Clock::now() - phase_start_);
  const double done = units_ > 0 ? double(wire_bytes_) * done_ / units_ : 0;
  const double rate = elapsed > 0 ? done / elapsed : 0;
  const double left = rate > 0 ? (wire_bytes_ - done) / rate : 0;
  char figures[64];
  std::snprintf(figures, sizeof figures, " %3d%%  %6.1f kB/s  %3.0f s left", position_,
                rate / 1000.0, left);
  // One column short of the width, so the line never wraps and \r always returns to its start;
  // on a narrow terminal the rate goes first, then the line is cut.
  const int room = TerminalColumns(err_) - 1;  // read at every draw: it follows a resize
  auto compose = [&](const std::string& tail) {
    const int free = room - static_cast<int>(phase_.size() + 3 + tail.size());
    const int bar_width = std::clamp(free, 10, 40);
    const int filled = position_ * bar_width / 100;
    std::string line = phase_ + " [";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(bar_width - filled), '-');
    return line + "]" + tail;
  };
  std::string line = compose(figures);
  if (static_cast<int>(line.size()) > room) {
    std::snprintf(figures, sizeof figures, " %3d%%", position_);
    line = compose(figures);
  }
  if (static_cast<int>(line.size()) > room) line.resize(static_cast<size_t>(std::max(room, 0)));
  std::fprintf(err_, "\r\033[K%s", line.c_str());
  std::fflush(err_);
  bar_shown_ = true;
}

void ConsoleHost::ClearBar() {
  if (!bar_shown_) return;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  bar_shown_ = false;
}

void ConsoleHost::Finish() {
  ClearBar();
  if (!held_.empty()) {
    if (prefix_.empty()) {
      std::fputs(held_.c_str(), out_);
      held_.clear();
    } else {
      held_ += '\n';  // a line the run left open ends here, behind its prefix
      WriteLines(held_);
    }
  }
  std::fflush(out_);
}

}  // namespace kelvo::cli
