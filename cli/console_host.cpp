#include "cli/console_host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/printable.h"
#include "cli/signals.h"
#include "cli/system.h"
#include "files/safe_save.h"
#include "jobs/job_log.h"
#include "production/json.h"

namespace kelvo::cli {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

ConsoleHost::ConsoleHost(ProgressStyle style, uint32_t wire_bytes, std::string port,
                         std::string prefix, std::string json_fields, FILE* out, FILE* err)
    : style_(style),
      port_label_(std::move(port)),
      prefix_(std::move(prefix)),
      json_fields_(std::move(json_fields)),
      out_(out),
      err_(err),
      progress_(wire_bytes) {
  if (style_ == ProgressStyle::Auto) {
    // One bar per terminal: with several ports the log lines say how each is getting on.
    style_ = IsTerminal(err_) && prefix_.empty() ? ProgressStyle::Bar : ProgressStyle::None;
  }
  if (style_ == ProgressStyle::Bar && !prefix_.empty()) style_ = ProgressStyle::None;
  start_ = Clock::now();
}

bool ConsoleHost::StopRequested() {
  return cli::StopRequested();
}

void ConsoleHost::OnLinkEvent(const LinkEvent& event) {
  if (event.step == LinkStep::NoAnswer) Print(LinkLogText(event));
  // A person waiting at a terminal learns what the wait is for; scripts see the reasons only.
  const bool said = event.step == LinkStep::WaitingForPort ||
                    (event.step == LinkStep::StillConnecting && IsTerminal(err_));
  if (!said) return;
  ClearBar();
  // At the terminal, the way out of the wait too.
  const char* const way_out = event.step == LinkStep::StillConnecting ? " (Ctrl-C stops)" : "";
  Put(err_, "kelvo-flash: " + prefix_ + LinkText(event) + way_out + "\n");
}

void ConsoleHost::OnJobEvent(SessionPart, const JobEvent& event) {
  if (progress_.OnEvent(event) && std::holds_alternative<ProgressMoved>(event)) Progress();
  const std::string text = LogText(event);
  if (!text.empty()) Print(text);
}

// A reader of stdout that went away ends the run as its SIGPIPE would, also when the signal is
// ignored; never by dying in the middle of a command.
void ConsoleHost::CheckOutput() {
  const bool closed =
      queues_.out ? queues_.out->error() == EPIPE : std::ferror(out_) && errno == EPIPE;
  if (closed) RequestStop(kStdoutClosed);
}

void ConsoleHost::OnNote(const ControllerNote& note) {
  Print(ControllerText(note));
}

void ConsoleHost::Print(std::string_view text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    plain += text[i];
  }
  if (style_ != ProgressStyle::Bar && prefix_.empty()) {
    Put(out_, plain);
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
  Put(out_, lines);  // one write: whole lines between ports
  CheckOutput();
  held.erase(0, end + 1);
}

void ConsoleHost::Progress() {
  const int position = progress_.position();
  if (style_ == ProgressStyle::Json) {
    if (position == printed_position_ && progress_.phase() == printed_phase_) return;
    printed_position_ = position;
    printed_phase_ = progress_.phase();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", Seconds(Clock::now() - start_));
    const std::string record = "{\"port\":" + JsonString(port_label_) + json_fields_ +
                               ",\"phase\":" + JsonString(progress_.phase()) +
                               ",\"position\":" + std::to_string(position) +
                               ",\"elapsed\":" + elapsed + "}\n";
    Put(err_, record);
  } else if (style_ == ProgressStyle::Bar) {
    DrawBar();
  }
}

void ConsoleHost::DrawBar() {
  const int position = progress_.position();
  const double rate = progress_.rate();
  const double left = std::max(progress_.seconds_left(), 0.0);
  char figures[64];
  std::snprintf(figures, sizeof figures, " %3d%%  %6.1f kB/s  %3.0f s left", position,
                rate / 1000.0, left);
  // One column short of the width, so the line never wraps and \r always returns to its start;
  // on a narrow terminal the rate goes first, then the line is cut.
  const int room = TerminalColumns(err_) - 1;  // read at every draw: it follows a resize
  const std::string& phase = progress_.phase();
  auto compose = [&](const std::string& tail) {
    const int free = room - static_cast<int>(phase.size() + 3 + tail.size());
    const int bar_width = std::clamp(free, 10, 40);
    const int filled = position * bar_width / 100;
    std::string line = phase + " [";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(bar_width - filled), '-');
    return line + "]" + tail;
  };
  std::string line = compose(figures);
  if (static_cast<int>(line.size()) > room) {
    std::snprintf(figures, sizeof figures, " %3d%%", position);
    line = compose(figures);
  }
  if (static_cast<int>(line.size()) > room) line.resize(static_cast<size_t>(std::max(room, 0)));
  Put(err_, "\r\033[K" + line);
  bar_shown_ = true;
}

void ConsoleHost::ClearBar() {
  if (!bar_shown_) return;
  Put(err_, "\r\033[K");
  bar_shown_ = false;
}

void ConsoleHost::Finish() {
  ClearBar();
  if (!held_.empty()) {
    if (prefix_.empty()) {
      Put(out_, held_);
      held_.clear();
    } else {
      held_ += '\n';  // a line the run left open ends here, behind its prefix
      WriteLines(held_);
    }
  }
  if (!queues_.out) std::fflush(out_);
}

void ConsoleHost::Put(FILE* file, const std::string& text) {
  WriteOut(file == out_ ? queues_.out : queues_.err, file, text);
}

}  // namespace kelvo::cli
