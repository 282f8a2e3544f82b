#include "cli/station_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/printable.h"
#include "cli/console_host.h"
#include "cli/device_job.h"
#include "cli/queued_output.h"
#include "cli/signals.h"
#include "cli/system.h"
#include "jobs/job_log.h"
#include "link/port_list.h"
#include "page/station_page.h"
#include "production/json.h"
#include "station/station.h"
#include "station/station_board.h"

namespace kelvo::cli {

using namespace ::kelvo::station;
using page::PageAddress;
using page::PageToken;
using page::ParsePageAddress;
using page::StationPage;

namespace {

using Clock = std::chrono::steady_clock;

// Standard input's lines, read on a thread of their own so that the station's loop never waits
// for a scanner. The thread is left to the process's end: a read of a terminal cannot be woken.
class LineReader {
 public:
  // The reader blocks in getline and cannot be woken, so it is detached: it shares the lines
  // with this object, never the object itself, which may go first (a stop, or the page's end
  // while stdin stays open).
  LineReader() : shared_(std::make_shared<Shared>()) {
    std::thread([shared = shared_] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->lines.push_back(line);
      }
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->ended = true;
    }).detach();
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::vector<std::string> taken(shared_->lines.begin(), shared_->lines.end());
    shared_->lines.clear();
    return taken;
  }
  // All lines taken and none will come.
  bool ended() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->ended && shared_->lines.empty();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<std::string> lines;
    bool ended = false;
  };
  std::shared_ptr<Shared> shared_;
};

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// A yield as the screens show it: "-" while there are no units.
std::string Percent(const std::optional<double>& y) {
  return y ? std::to_string(std::lround(*y * 100)) + " %" : std::string("-");
}

// The station's output: on a terminal a screen of its own, redrawn from the top when anything
// changed (one line per slot, then the last messages, then where to scan); otherwise plain
// lines, one for each message and each unit's end. The screen is drawn whole because the
// terminal echoes each scan, which would shift a block redrawn in place.
class StationScreen {
 public:
  // out and err never block the loop: a held terminal or a slow reader costs screens and
  // lines, never a slot's progress, the board or the page.
  StationScreen(bool live, QueuedOutput& out, QueuedOutput& err)
      : live_(live), out_(out), err_(err) {}

  void Say(const std::string& text) {
    if (live_) return Keep("kelvo-flash: " + text);
    err_.Write("kelvo-flash: " + text + "\n");
  }
  void Result(const std::string& text) {
    if (live_) return Keep(text);
    out_.Write(text + "\n");
  }
  // Lines that must stay whole (a record the log could not take): the screen is drawn over
  // what stderr shows on the same terminal, so they wait for its end (Release).
  void Hold(const std::string& text) {
    if (!live_) return static_cast<void>(err_.Write(text));
    held_ += text;
  }
  void Release() {
    if (!held_.empty()) err_.Write(std::move(held_));
    held_.clear();
  }
  void Draw(const std::vector<SlotStatus>& slots, const std::string& refusal,
            const UnitCounts& counts) {
    // A screen is drawn once the last one is out: the terminal never replays stale ones.
    if (!live_ || !out_.idle()) return;
    const int room = TerminalColumns(stdout) - 1;
    const auto cut = [room](std::string line) {
      if (static_cast<int>(line.size()) > room) line.resize(static_cast<size_t>(std::max(room, 0)));
      return line;
    };
    std::string screen = cut(header_) + "\033[K\n";
    for (const SlotStatus& s : slots) screen += cut(Line(s, room < 80)) + "\033[K\n";
    screen += cut(CountsLine(counts)) + "\033[K\n\033[K\n";
    for (const std::string& message : messages_) screen += cut(message) + "\033[K\n";
    if (!refusal.empty()) screen += cut("REFUSED " + Printable(refusal)) + "\033[K\n";
    screen += "\033[K" + cut("scan a unit (SLOT UNIT, or UNIT for the first free slot): ");
    if (screen == drawn_) return;
    drawn_ = screen;
    out_.Write("\033[H" + screen + "\033[J");
  }

  // A line that stays above the slots (what the station runs); plain output says it once.
  void Header(const std::string& text) {
    header_ = text;
    if (!live_) out_.Write(text + "\n");
  }

  // The work order's units, in the words the page uses.
  static std::string CountsLine(const UnitCounts& c) {
    const auto percent = Percent;
    return "units " + std::to_string(c.units) + ", passed " + std::to_string(c.passed) +
           ", failed " + std::to_string(c.failed) + ", open " + std::to_string(c.open) +
           ", restored " + std::to_string(c.restored) + ", attempts " + std::to_string(c.attempts) +
           "; first-pass yield " + percent(c.first_pass_yield()) + ", final yield " +
           percent(c.final_yield());
  }

  // narrow: a terminal too narrow for the columns, where the slot and its unit come first and
  // the state follows at once (the port is left out).
  static std::string Line(const SlotStatus& s, bool narrow = false) {
    char head[160];
    if (narrow) {
      std::snprintf(head, sizeof head, "%s %s ", Printable(s.name).c_str(),
                    Printable(s.unit_id).c_str());
    } else {
      std::snprintf(head, sizeof head, "%-8s %-14s %-16s ", Printable(s.name).c_str(),
                    Printable(ShortPortName(s.port)).c_str(), Printable(s.unit_id).c_str());
    }
    std::string line = head;
    const bool working = s.state == SlotState::Waiting || s.state == SlotState::Running;
    if (!s.refusal.empty() && !working) return line + "REFUSED " + Printable(s.refusal);
    switch (s.state) {
      case SlotState::Idle:
        return line + "idle: scan a unit";
      case SlotState::Waiting:
        return line + (s.restoring ? "restore: " : "") + "waiting for the unit: switch it on";
      case SlotState::Running: {
        const int filled = s.position * 20 / 100;
        char figures[64];
        std::snprintf(figures, sizeof figures, "] %3d%%", s.position);
        line += (s.restoring ? "Restore: " : "") + SlotPhaseTitle(s.phase) + " [" +
                std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(20 - filled), '-') + figures;
        if (s.seconds_left >= 0)
          line += "  " + std::to_string(std::lround(s.seconds_left)) + " s left";
        return line;
      }
      case SlotState::Pass:
        return line + "PASS " + Seconds(s.seconds);
      case SlotState::Fail:
        return line + "FAIL " + Printable(s.reason);
      case SlotState::Stopped:
        return line + "STOPPED";
      case SlotState::Restored:
        return line + "RESTORED (its backup is back) " + Seconds(s.seconds);
    }
    return line;
  }

 private:
  static constexpr size_t kMessages = 6;
  void Keep(const std::string& text) {
    messages_.push_back(text);
    if (messages_.size() > kMessages) messages_.erase(messages_.begin());
  }

  bool live_;
  QueuedOutput& out_;
  QueuedOutput& err_;
  std::vector<std::string> messages_;
  std::string header_;
  std::string drawn_;  // what the screen shows now
  std::string held_;
};

// What a shift did, for the terminal and the page, as it ends.
std::string ShiftSummary(const UnitCounts& c, const std::vector<OpenUnit>& open, double seconds) {
  const long s = std::lround(seconds);
  char duration[32];
  std::snprintf(duration, sizeof duration, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  std::string text = "the shift ended after " + std::string(duration) + ": " +
                     std::to_string(c.units) + " units, " + std::to_string(c.passed) + " passed, " +
                     std::to_string(c.failed) + " failed (" + std::to_string(c.open) + " open, " +
                     std::to_string(c.restored) + " restored), " + std::to_string(c.attempts) +
                     " attempts; first-pass yield " + Percent(c.first_pass_yield()) +
                     ", final yield " + Percent(c.final_yield());
  for (const OpenUnit& u : open) {
    text += "\nopen: " + Printable(u.unit_id) + " in slot " + Printable(u.slot) + ": " +
            Printable(u.reason) + (u.recovery.empty() ? "" : "; " + Printable(u.recovery));
  }
  return text;
}

// What the station runs, for its page: the release, its files' digests and whether the station
// file pins them, and the [record] fields.
std::string Described(const RunOptions& o, const CheckedInputs& inputs) {
  std::string fields;
  for (const auto& [key, value] : o.record_fields) {
    fields += (fields.empty() ? "" : ",") + JsonString(key) + ":" + JsonString(value);
  }
  const bool pinned = !o.flash_sha256.empty() && !o.eeprom_sha256.empty();
  return "\"firmware\":{\"name\":" + JsonStringOrNull(o.firmware_name) +
         ",\"version\":" + JsonStringOrNull(o.firmware_version) +
         ",\"flash_sha256\":" + JsonString(Sha256Hex(inputs.flash_text)) +
         ",\"eeprom_sha256\":" + JsonString(Sha256Hex(inputs.eeprom_text)) +
         ",\"pinned\":" + (pinned ? "true" : "false") + "},\"fields\":{" + fields + "}";
}

// The release on the terminal: name, version and the digests' first 12 digits, or that the
// station file pins nothing.
std::string FirmwareLine(const RunOptions& o, const CheckedInputs& inputs) {
  const std::string name = o.firmware_name.empty() ? "firmware" : Printable(o.firmware_name);
  const std::string version =
      o.firmware_version.empty() ? std::string() : " " + Printable(o.firmware_version);
  if (o.flash_sha256.empty() || o.eeprom_sha256.empty()) {
    return name + version +
           ": NOT PINNED (the station file gives no flash-sha256 and eeprom-sha256)";
  }
  return name + version + ": flash " + Sha256Hex(inputs.flash_text).substr(0, 12) + ", eeprom " +
         Sha256Hex(inputs.eeprom_text).substr(0, 12);
}

// Where the page listens and with which token; false after saying why (a usage error).
bool PreparePage(const StationOptions& o, PageAddress& address, std::string& token, bool& made,
                 Faults& faults) {
  std::string why;
  if (!ParsePageAddress(o.http, address, why)) {
    faults.Add(MakeFault(FaultKind::Usage, o.http, "--http " + why));
    return false;
  }
  if (o.http_token.empty() && !address.loopback) {
    faults.Add(MakeFault(
        FaultKind::Usage, o.http,
        "--http " + Printable(o.http) +
            " reaches other computers: give --http-token FILE (made when it does not exist)"));
    return false;
  }
  token = PageToken(o.http_token, made, why);
  if (token.empty()) faults.Add(MakeFault(FaultKind::Usage, o.http_token, why));
  return !token.empty();
}

// What a station checks before its loop: the firmware files, the log, and that no two slots name
// one port; false after adding why to faults.
bool CheckStation(const StationOptions& o, JobKind kind, CheckedInputs& inputs, Faults& faults) {
  if (!PrepareInputs(o, inputs, faults)) return false;
  if (!o.log_file.empty() && !CheckLog(o, kind, nullptr, faults)) return false;
  if (!CheckStationOutputs(o, faults)) return false;
  for (size_t i = 0; i < o.slots.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (SameDevice(o.slots[i].port, o.slots[j].port)) {
        faults.Add(MakeFault(FaultKind::Port, o.slots[i].port,
                             "slots " + Printable(o.slots[j].name) + " and " +
                                 Printable(o.slots[i].name) + " name the same port"));
        return false;
      }
    }
  }
  return true;
}

// The page's request, carried out as a scan would be: "" or why not; started: where a unit
// started.
std::string Answer(Station& station, const StationBoard::Request& request, const StationOptions& o,
                   std::string* started) {
  if (StopRequested()) return "the station is stopping";
  if (request.action == StationBoard::Action::Stop) return station.Stop(request.slot);
  if (request.action == StationBoard::Action::EndShift) {
    station.EndShift();
    return {};
  }
  if (request.action == StationBoard::Action::SignIn) return station.SignIn(request.unit_id);
  if (request.action == StationBoard::Action::Restore) {
    return station.Restore(request.slot, Trim(request.unit_id));
  }
  // A scanner's or a hand's blanks around the id are no part of it, as on standard input.
  const std::string unit = Trim(request.unit_id);
  if (unit.empty() && o.unit_id_from.length == 0) return "scan the unit's id";
  return station.Start(request.slot, unit, started);
}

// The slots' output: their faults and records through the screen, and in plain output each
// unit's log lines behind its slot's name, its progress records naming it.
SlotOutput MakeOutput(const StationOptions& o, bool live, QueuedOutput& out, QueuedOutput& err,
                      StationScreen& screen) {
  SlotOutput output;
  output.say = [&screen](const std::string& text) { screen.Hold(text); };
  output.note = [&screen](const std::string& text) { screen.Say(text); };
  if (live) return output;  // the screen shows the slots
  output.echo = [&o, &out, &err](const std::string& slot, const std::string& unit_id,
                                 const std::string& port, uint32_t wire) {
    auto console = std::make_unique<ConsoleHost>(
        o.progress == "json" ? ProgressStyle::Json : ProgressStyle::None, wire, port,
        "[" + Printable(slot) + "] ",
        ",\"slot\":" + JsonString(slot) + ",\"unit_id\":" + JsonString(unit_id));
    console->Queue({&out, &err});
    return std::unique_ptr<SessionHost>(std::move(console));
  };
  return output;
}

// One shift's loop on the command line: the lines read, the page's requests, and what the
// screen and the board show of the slots, every 50 ms until the shift or the input ends.
class ShiftLoop {
 public:
  ShiftLoop(const StationOptions& o, Station& station, StationScreen& screen, StationBoard& board,
            bool live)
      : o_(o), station_(station), screen_(screen), board_(board), live_(live) {}

  void Run() {
    LineReader reader;
    auto next = Clock::now();
    for (;;) {
      for (const std::string& raw : reader.Take()) Line(Trim(raw));
      Requests();
      if (station_.ending() && !said_ending_) {
        said_ending_ = true;
        screen_.Say("the shift ends: the running units finish; no new unit starts");
      }
      const std::vector<EndedUnit> ended = station_.Tick();
      const std::vector<SlotStatus> now = station_.Statuses();
      for (const EndedUnit& e : ended) Ended(e, now);
      screen_.Draw(now, station_.refusal(), station_.counts());
      board_.Publish(now, ended,
                     {station_.counts(),
                      station_.open_units(),
                      station_.refusal(),
                      {},
                      station_.operator_name()});
      // A stop ends every slot at a command boundary; the loop then ends with the last of
      // them. With the page, the operator may scan there alone: the shift's end or a stop ends
      // it.
      if (!station_.busy() &&
          ((reader.ended() && o_.http.empty()) || station_.ending() || StopRequested())) {
        return;
      }
      next += std::chrono::milliseconds(50);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      if (left.count() > 0) WaitUnlessStopped(static_cast<int>(left.count()));
    }
  }

 private:
  // A line of standard input: the station's own words come before the scan grammar (no slot
  // is named so).
  void Line(const std::string& line) {
    if (line.empty() || StopRequested()) return;
    if (line == "end") {
      station_.EndShift();
      return;
    }
    if (line == "restore" || line.rfind("restore ", 0) == 0) {
      const std::string unit = Trim(line.substr(7));
      const std::string why = station_.Restore({}, unit);
      screen_.Say(why.empty() ? "restoring unit " + Printable(unit) : why);
      return;
    }
    if (line == "operator" || line.rfind("operator ", 0) == 0) {
      const std::string why = station_.SignIn(line.substr(8));
      screen_.Say(!why.empty() ? why
                  : station_.operator_name().empty()
                      ? std::string("nobody is signed in")
                      : "signed in: " + Printable(station_.operator_name()));
      return;
    }
    ScanTarget started;
    const std::string why = station_.Scan(line, &started);
    Said(why, started.slot, started.unit_id);
  }

  // The page's requests, as the scans: a start names its slot, a stop ends that slot's unit.
  void Requests() {
    for (auto& request : board_.TakeRequests()) {
      std::string slot;
      const std::string why = Answer(station_, *request, o_, &slot);
      // Answered before anything is written: the page never waits on a blocked terminal.
      request->answer.set_value(why);
      if (why.empty() && !slot.empty()) Said(why, slot, request->unit_id);
    }
  }

  // Says where a unit started, in plain output (the screen shows it in its slot's line), or
  // why it did not.
  void Said(const std::string& why, const std::string& slot, const std::string& unit) {
    if (!why.empty()) {
      screen_.Say(why);
    } else if (!live_) {
      screen_.Say("[" + Printable(slot) + "] unit " +
                  (unit.empty() ? std::string("(its id read from it)") : Printable(unit)));
    }
  }

  // A unit's end: its slot's line, what brings it back (short enough for a narrow terminal,
  // where the reason fills the slot's line), and once a run the cost of an adapter that holds
  // the replies, which every unit pays alike.
  void Ended(const EndedUnit& e, const std::vector<SlotStatus>& now) {
    for (const SlotStatus& s : now) {
      if (s.name != e.slot) continue;
      screen_.Result(StationScreen::Line(s));
      if (s.restorable && !e.unit_id.empty()) {
        screen_.Say("[" + Printable(e.slot) + "] a line 'restore " + Printable(e.unit_id) +
                    "' puts the unit's backup back");
      }
    }
    if (const std::string slow = SlowReplyNote(e.reply_ms); !slow.empty() && !said_slow_) {
      said_slow_ = true;
      screen_.Say("[" + Printable(e.slot) + "] " + slow);
    }
  }

  const StationOptions& o_;
  Station& station_;
  StationScreen& screen_;
  StationBoard& board_;
  bool live_;
  bool said_ending_ = false;
  bool said_slow_ = false;
};

// What a station checks and starts before its shift: the slots, the page's address and token,
// the files, the log and the ports, then the page. Returns the exit status to end with, or -1
// to go on; url: the page's address with its token, to say.
int OpenStation(const StationOptions& o, JobKind kind, CheckedInputs& inputs, StationBoard& board,
                StationPage& page, std::string& url) {
  Faults faults = SaidFaults();
  if (o.slots.empty()) {
    Say("the station file names no slot: add [[slot]] tables with a name and a port");
    return kExitUsage;
  }
  PageAddress page_address;
  std::string token;
  bool token_made = false;
  if (!o.http.empty() && !PreparePage(o, page_address, token, token_made, faults)) {
    return faults.ExitStatus();
  }
  int refused = CheckStation(o, kind, inputs, faults) ? -1 : faults.ExitStatus();
  if (refused < 0) board.Describe(Described(o, inputs));
  if (refused < 0 && !o.http.empty()) {
    if (const std::string why = page.Start(page_address, token); !why.empty()) {
      Say(why);
      refused = kExitFailed;
    }
  }
  if (refused >= 0) {
    if (refused == kExitFailed) Say("no unit was touched");
    return refused;
  }
  if (!o.http.empty()) {
    // The address to open, with the token: who may read this station's output may drive it.
    url = page.Url() + "?token=" + token +
          (token_made ? " (the token is in " + Printable(o.http_token) + ")" : std::string());
  }
  return -1;
}

}  // namespace

int RunStation(const StationOptions& o) {
  InstallStopSignals();
  const JobKind kind = o.job == "verify" ? JobKind::Verify : JobKind::Update;
  CheckedInputs inputs;
  StationBoard board;
  StationPage page(board);
  std::string url;
  if (const int status = OpenStation(o, kind, inputs, board, page, url); status >= 0) {
    return status;
  }

  const bool live = DrawsScreens(stdout) && (o.progress == "auto" || o.progress == "bar");
  QueuedOutput out(stdout);
  QueuedOutput err(stderr);
  StationScreen screen(live, out, err);
  if (!url.empty()) screen.Say("the operator's page: " + url);
  screen.Header(FirmwareLine(o, inputs));
  Station station(o, kind, inputs, MakeOutput(o, live, out, err, screen));
  if (const auto fault = station.LoadHistory()) {
    Say(fault->text);
    page.Stop();
    return kExitFailed;
  }
  if (!station.history().torn().empty()) {
    screen.Say("the log's record at " + station.history().torn() +
               " is cut short: it counts as no record");
  }
  const auto began = Clock::now();
  ShiftLoop(o, station, screen, board, live).Run();
  // The screen's last lines first, then what waited for its end.
  const auto release = [&] {
    out.Drain(std::chrono::milliseconds(500));
    screen.Release();
  };
  if (StopRequested()) {
    page.Stop();
    if (live) out.Write("\n");  // the shell's prompt on a line of its own
    release();
    return StoppedStatus();
  }
  // The shift's end (or its input's): what it did, on the terminal and on the page, whose
  // watchers are given a moment to take it before the page goes.
  const std::string summary =
      ShiftSummary(station.counts(), station.open_units(),
                   std::chrono::duration<double>(Clock::now() - began).count());
  board.Publish(station.Statuses(), {},
                {station.counts(), station.open_units(), station.refusal(), summary,
                 station.operator_name()});
  if (!o.http.empty()) WaitUnlessStopped(500);
  page.Stop();
  if (live) out.Write("\n");
  out.Write(summary + "\n");
  release();
  return station.ExitStatus();
}

}  // namespace kelvo::cli
