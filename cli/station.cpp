#include "cli/station.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <thread>

#include "base/printable.h"
#include "cli/signals.h"
#include "cli/station_board.h"
#include "cli/station_page.h"
#include "cli/system.h"
#include "jobs/job_log.h"
#include "link/port_list.h"
#include "production/json.h"

namespace kelvo::cli {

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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Trim(const std::string& text) {
  const size_t from = text.find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return {};
  const size_t to = text.find_last_not_of(" \t\r\n");
  return text.substr(from, to - from + 1);
}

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
        line += (s.restoring ? "Restore: " : "") + s.phase + " [" +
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
std::string Described(const DeviceOptions& o, const CheckedInputs& inputs) {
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
std::string FirmwareLine(const DeviceOptions& o, const CheckedInputs& inputs) {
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

// The work order the counts cover: the [record] field work-order, or none.
std::string WorkOrder(const DeviceOptions& o) {
  for (const auto& [key, value] : o.record_fields) {
    if (key == "work-order") return value;
  }
  return {};
}

// Slot names as scans name them: in any case.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<ScanTarget> ParseScan(const std::string& line,
                                    const std::vector<std::string>& slot_names, bool ids_from_units,
                                    std::string& why) {
  std::vector<std::string> words;
  for (size_t at = line.find_first_not_of(" \t"); at != std::string::npos;) {
    const size_t end = line.find_first_of(" \t", at);
    words.push_back(line.substr(at, end - at));
    at = end == std::string::npos ? end : line.find_first_not_of(" \t", end);
  }
  const auto slot_named = [&slot_names](const std::string& word) -> std::string {
    for (const std::string& name : slot_names) {
      if (SameName(name, word)) return name;
    }
    return {};
  };
  std::string names;
  for (const std::string& name : slot_names) names += (names.empty() ? "" : ", ") + Printable(name);
  if (words.size() > 2) {
    why = "not one unit: '" + Printable(line) + "' has " + std::to_string(words.size()) +
          " words; scan UNIT, or SLOT UNIT";
    return std::nullopt;
  }
  if (words.size() == 2) {
    const std::string slot = slot_named(words[0]);
    if (slot.empty()) {
      why = "no slot is named " + Printable(words[0]) + " (the slots: " + names +
            "); nothing was started";
      return std::nullopt;
    }
    return ScanTarget{slot, words[1]};
  }
  if (words.empty()) {
    why = "an empty scan";
    return std::nullopt;
  }
  if (const std::string slot = slot_named(words[0]); !slot.empty()) {
    if (ids_from_units) return ScanTarget{slot, {}};
    why = Printable(words[0]) + " is a slot's name, not a unit id: scan the unit's label (or " +
          "SLOT UNIT)";
    return std::nullopt;
  }
  return ScanTarget{{}, words[0]};
}

const char* SlotStateWord(SlotState state) {
  switch (state) {
    case SlotState::Idle:
      return "idle";
    case SlotState::Waiting:
      return "waiting";
    case SlotState::Running:
      return "running";
    case SlotState::Pass:
      return "pass";
    case SlotState::Fail:
      return "fail";
    case SlotState::Restored:
      return "restored";
    case SlotState::Stopped:
      break;
  }
  return "stopped";
}

Slot::Slot(StationSlot slot, const DeviceOptions& o, bool plain_log, PortMaker make_port)
    : slot_(std::move(slot)), o_(o), plain_log_(plain_log), make_port_(std::move(make_port)) {
  status_.name = slot_.name;
  status_.port = slot_.port;
}

bool Slot::Start(const std::string& unit_id, const CheckedInputs& inputs, JobKind kind,
                 std::string& why, const std::string& operator_name) {
  return Launch(unit_id, {&o_, &inputs, kind}, why, operator_name);
}

bool Slot::StartRestore(const Restorable& backup, std::string& why,
                        const std::string& operator_name) {
  if (session_) return Launch(backup.unit_id, {}, why, operator_name);  // says it is busy
  auto options = std::make_unique<DeviceOptions>(RestoreOptions(o_, backup));
  Notes notes;
  // The backup's files as its record has them: a file changed since is not written.
  if (PrepareInputs(*options, restore_inputs_, notes) >= 0) {
    why = "slot " + Printable(slot_.name) + ": the backup of unit " + Printable(backup.unit_id) +
          " is not as its record has it: " + notes.Joined() + "; nothing was written";
    return false;
  }
  restore_options_ = std::move(options);
  if (!Launch(backup.unit_id, {restore_options_.get(), &restore_inputs_, JobKind::Update}, why,
              operator_name)) {
    restore_options_.reset();
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  status_.restoring = true;
  return true;
}

bool Slot::Launch(const std::string& unit_id, Run run, std::string& why,
                  const std::string& operator_name) {
  if (session_) {
    why = "slot " + Printable(slot_.name) + " is busy with unit " + Printable(status().unit_id);
    return false;
  }
  const DeviceOptions& o = *run.o;
  const JobKind kind = run.kind;
  Notes unit_notes;
  if (!CheckUnitId(o, unit_id, unit_notes)) {
    why = "slot " + Printable(slot_.name) + ": " + unit_notes.Joined() + "; nothing was written";
    return false;
  }
  std::string error;
  const std::string port = ResolvePortName(slot_.port, ListSerialPorts(), &error);
  if (port.empty()) {
    why = "slot " + Printable(slot_.name) + ": " + error;
    return false;
  }
  const BackupFiles* backup = nullptr;
  if (!o.backup_dir.empty() && kind == JobKind::Update) {
    backup_ = BackupNames(o.backup_dir, slot_.name, port, unit_id);
    Notes notes;
    if (!CheckBackup(backup_, notes)) {
      why = "slot " + Printable(slot_.name) + ": " + notes.Joined() + "; nothing was written";
      return false;
    }
    backup = &backup_;
  }
  DeviceRequest request = MakeRequest(o, kind, port, unit_id, *run.inputs, backup);
  const uint32_t wire = WireBytes(request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.port = port;
    status_.unit_id = unit_id;
    status_.state = SlotState::Waiting;
    status_.phase.clear();
    status_.position = 0;
    status_.seconds_left = -1;
    status_.reason.clear();
    status_.restoring = false;
    status_.restorable = false;
    status_.changed_ms = NowMs();
    progress_ = JobProgress(wire);
  }
  run_ = run;
  stop_ = false;
  operator_ = operator_name;
  if (plain_log_) {
    const std::string fields =
        ",\"slot\":" + JsonString(slot_.name) + ",\"unit_id\":" + JsonString(unit_id);
    console_ = std::make_unique<ConsoleHost>(
        o.progress == "json" ? ProgressStyle::Json : ProgressStyle::None, wire, port,
        "[" + Printable(slot_.name) + "] ", fields);
    console_->Queue(queues_);
  }
  if (make_port_) {
    port_ = make_port_();
    session_ = std::make_unique<DeviceSession>(std::move(request), *this, *port_);
  } else {
    session_ = std::make_unique<DeviceSession>(std::move(request), *this);
    AttachStop(*session_->serial_port());
  }
  return true;
}

bool Slot::Tick() {
  if (!session_ || !session_->Tick()) return false;
  const SessionReport& report = session_->report();
  if (console_) console_->Finish();
  // The job thread may have set the unit id (one read from the unit).
  RunRecord r = SessionRecord(*run_.o, run_.kind, session_->request().port, status().unit_id,
                              session_->request().backup_flash_path.empty() ? nullptr : &backup_,
                              *run_.inputs, report, slot_.name);
  r.operator_name = operator_;
  WriteRecord(
      *run_.o, r, [this](const std::string& text) { WriteOut(queues_.err, stderr, text); }, true,
      units_);
  last_record_ = Logged(r);
  std::string unused;
  const bool restorable = units_ && r.result != SessionResult::Ok &&
                          r.result != SessionResult::Warning && !r.unit_id.empty() &&
                          units_->Restore(r.unit_id, unused) != nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.seconds = std::chrono::duration<double>(report.ended - report.started).count();
    const bool ok = r.exit == kExitOk || r.exit == kExitWarning;
    status_.state = r.result == SessionResult::Stopped ? SlotState::Stopped
                    : !ok                              ? SlotState::Fail
                    : r.restore                        ? SlotState::Restored
                                                       : SlotState::Pass;
    status_.reason = r.reason;
    if (!r.recovery.empty()) status_.reason += (r.reason.empty() ? "" : "; ") + r.recovery;
    if (status_.state == SlotState::Pass) ++status_.passed;
    if (status_.state == SlotState::Fail && !r.restore) ++status_.failed;
    status_.restorable = restorable;
    status_.restoring = false;
    status_.changed_ms = NowMs();
  }
  session_.reset();
  port_.reset();
  console_.reset();
  restore_options_.reset();
  return true;
}

SlotStatus Slot::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  SlotStatus s = status_;
  // Asked for at each call instead of being stored with an event. In the other states the value
  // stays at -1, which means unknown.
  if (s.state == SlotState::Running) s.seconds_left = progress_.seconds_left();
  return s;
}

void Slot::ShowRefusal(const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_.refusal == why) return;
  status_.refusal = why;
  status_.changed_ms = NowMs();
}

void Slot::OnNote(const ControllerNote& note) {
  if (console_) console_->OnNote(note);
}

void Slot::OnLinkEvent(const LinkEvent& event) {
  if (event.step == LinkStep::Connected) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.state = SlotState::Running;
    status_.phase = "Connected";
    status_.changed_ms = NowMs();
  }
  if (console_) console_->OnLinkEvent(event);
}

void Slot::OnJobEvent(SessionPart part, const JobEvent& event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only what the slot shows counts as its change: most events move the bar by less than
    // one percent.
    if (progress_.OnEvent(event)) {
      std::string phase = (part == SessionPart::Backup ? "Backup: " : "") + progress_.phase();
      const int position = progress_.run_position();
      if (phase != status_.phase || position != status_.position) {
        status_.phase = std::move(phase);
        status_.position = position;
        status_.changed_ms = NowMs();
      }
    }
  }
  if (console_) console_->OnJobEvent(part, event);
}

std::string Slot::OnUnitId(const std::string& unit_id, DeviceRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.unit_id = unit_id;
  }
  if (std::string why = UnitIdRefusal(o_, unit_id); !why.empty()) return why;
  // An id read from the unit meets the log as a scanned one does: a second unit that holds an
  // id that passed (a copied EEPROM) is not programmed as if it were the first.
  if (units_ && !o_.allow_duplicates && request.kind == JobKind::Update && !restore_options_) {
    if (const std::string where = units_->Passed(unit_id); !where.empty()) {
      return "unit " + Printable(unit_id) + " passed " + where +
             " (a station file's duplicates = \"allow\" lets it again)";
    }
  }
  return NameBackupAfter(unit_id, o_.backup_dir, slot_.name, backup_, request);
}

bool Slot::StopRequested() {
  // Either this slot's own stop or the process-wide one ends the run. The qualified name is
  // needed, since the plain one would call this method again.
  return stop_ || cli::StopRequested();
}

Station::Station(const DeviceOptions& o, JobKind kind, const CheckedInputs& inputs, bool plain_log,
                 Slot::PortMaker make_port)
    : o_(o), kind_(kind), inputs_(inputs), counts_(ModeName(kind), WorkOrder(o), o.config) {
  for (const StationSlot& s : o.slots) {
    slots_.push_back(std::make_unique<Slot>(s, o, plain_log, make_port));
    slots_.back()->Units(&history_);
    names_.push_back(s.name);
  }
}

Slot* Station::Find(const std::string& name) {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return slots_[i].get();
  }
  return nullptr;
}

std::string Station::Scan(const std::string& line, ScanTarget* started) {
  std::string why;
  const auto target = ParseScan(line, names_, o_.unit_id_from.length > 0, why);
  if (!target) {
    // Aimed at a slot when its first word names one: the refusal shows there.
    const std::string first = line.substr(0, line.find_first_of(" \t"));
    Slot* aimed = nullptr;
    for (size_t i = 0; i < names_.size() && !aimed; ++i) {
      if (SameName(names_[i], first)) aimed = slots_[i].get();
    }
    Refuse(aimed, "", why);
    return why;
  }
  std::string slot;
  why = Start(target->slot, target->unit_id, &slot);
  if (why.empty() && started) *started = {slot, target->unit_id};
  return why;
}

std::string Station::Start(const std::string& name, const std::string& unit, std::string* started) {
  Slot* refused_in = nullptr;
  const std::string why = Begin(name, unit, started, refused_in);
  if (!why.empty()) {
    Refuse(refused_in, unit, why);
  } else if (name.empty()) {
    refusal_.clear();
  }
  return why;
}

void Station::Refuse(Slot* slot, const std::string& unit, const std::string& why, bool restore) {
  if (slot) {
    slot->ShowRefusal(why);
  } else {
    refusal_ = why;
  }
  RunRecord r = RefusedRecord(o_, kind_, slot ? slot->slot().port : std::string(), unit, why,
                              inputs_, restore);
  r.slot = slot ? slot->slot().name : std::string();
  r.operator_name = operator_;
  WriteRecord(
      o_, r, [this](const std::string& text) { WriteOut(queues_.err, stderr, text); }, true,
      &history_);
}

std::string Station::Closed() const {
  if (ending_) return "the shift is ending: no new unit starts";
  if (o_.require_operator && operator_.empty()) {
    return "nobody is signed in: sign in on the page, or with a line 'operator NAME'";
  }
  return {};
}

std::string Station::Restore(const std::string& name, const std::string& unit) {
  Slot* aimed = name.empty() ? nullptr : Find(name);
  const auto refuse = [&](Slot* slot, const std::string& why) {
    Refuse(slot, unit, why, true);
    return why;
  };
  if (!name.empty() && !aimed) return refuse(nullptr, "no slot is named " + Printable(name));
  if (std::string why = Closed(); !why.empty()) return refuse(aimed, why);
  if (unit.empty()) return refuse(aimed, "name the unit to restore: restore UNIT");
  if (o_.log_file.empty()) {
    return refuse(aimed,
                  "this station keeps no log (log = \"FILE\" in its station file): it "
                  "knows no unit's backup");
  }
  std::string why;
  const Restorable* backup = history_.Restore(unit, why);
  if (!backup) return refuse(aimed, why);
  // Where it failed: the unit is still in that fixture, on that port.
  Slot* slot = Find(backup->slot);
  if (!slot || (aimed && aimed != slot)) {
    return refuse(aimed, "unit " + Printable(unit) + " failed in " +
                             (backup->slot.empty() ? std::string("no slot of this station")
                                                   : "slot " + Printable(backup->slot)) +
                             ": its backup goes back there");
  }
  for (const auto& other : slots_) {
    if (other.get() != slot && other->busy() && other->status().unit_id == unit) {
      return refuse(slot, "unit " + Printable(unit) + " is running in slot " +
                              Printable(other->status().name) + " now; nothing was started");
    }
  }
  if (!slot->StartRestore(*backup, why, operator_)) return refuse(slot, why);
  slot->ShowRefusal("");
  return {};
}

std::string Station::Begin(const std::string& name, const std::string& unit, std::string* started,
                           Slot*& refused_in) {
  // Shown in the tile the scan named, when it named one.
  if (!name.empty()) refused_in = Find(name);
  if (std::string why = Closed(); !why.empty()) return why;
  Slot* slot = nullptr;
  if (name.empty()) {
    for (auto& candidate : slots_) {
      if (!candidate->busy()) {
        slot = candidate.get();
        break;
      }
    }
    if (!slot) {
      return "no slot is free for unit " + Printable(unit) + ": scan it again when one has ended";
    }
  } else if ((slot = Find(name)) == nullptr) {
    return "no slot is named " + Printable(name);
  }
  // A fixture's label scanned by mistake, into any box: no unit is named after a slot.
  for (const std::string& other : names_) {
    if (!unit.empty() && SameName(other, unit)) {
      return Printable(unit) + " is a slot's name, not a unit id: scan the unit's label";
    }
  }
  // One serial number, one unit: an id that passed an update before is not programmed into
  // another unit (a label printed twice, a unit scanned again after it passed).
  if (!o_.allow_duplicates && !unit.empty()) {
    if (const std::string where = history_.Passed(unit); !where.empty()) {
      return "unit " + Printable(unit) + " passed " + where +
             "; nothing was started (a station file's duplicates = \"allow\" lets it again)";
    }
  }
  // One unit in one fixture: the same id running in two slots would be two units with one
  // serial number.
  for (const auto& other : slots_) {
    if (!unit.empty() && other.get() != slot && other->busy() && other->status().unit_id == unit) {
      return "unit " + Printable(unit) + " is running in slot " + Printable(other->status().name) +
             " now; nothing was started";
    }
  }
  std::string why;
  if (!slot->Start(unit, inputs_, kind_, why, operator_)) return why;
  slot->ShowRefusal("");
  if (started) *started = slot->status().name;
  return {};
}

std::string Station::Stop(const std::string& name) {
  Slot* slot = Find(name);
  if (!slot) return "no slot is named " + Printable(name);
  if (!slot->busy()) return "slot " + Printable(name) + " has no unit to stop";
  slot->RequestStop();
  return {};
}

void Station::StopAll() {
  for (auto& slot : slots_) slot->RequestStop();
}

std::vector<EndedUnit> Station::Tick() {
  std::vector<EndedUnit> ended;
  for (auto& slot : slots_) {
    if (!slot->Tick()) continue;
    counts_.Note(slot->last_record());
    const SlotStatus s = slot->status();
    if (s.state != SlotState::Pass) all_passed_ = false;
    // A unit that did not pass and holds no id cannot be counted: it is owed all the same.
    if (s.state != SlotState::Pass && s.unit_id.empty()) unaccounted_ = true;
    if (slot->last_record().exit == kExitRecordLost) record_lost_ = true;
    ended.push_back({UtcMillis(std::chrono::system_clock::now()), s.name, s.unit_id, s.state,
                     s.reason, s.seconds, slot->last_record().reply_ms});
  }
  return ended;
}

std::string Station::LoadHistory() {
  if (o_.log_file.empty()) return {};
  if (std::string why = history_.Load(o_.log_file); !why.empty()) return why;
  return counts_.Load(o_.log_file);
}

std::string Station::SignIn(const std::string& name) {
  const std::string who = Trim(name);
  if (who.empty() || who == "-") {
    operator_.clear();
    return {};
  }
  if (std::string why = OperatorNameFault(who); !why.empty()) return why;
  operator_ = who;
  return {};
}

int Station::ExitStatus() const {
  if (record_lost_) return kExitRecordLost;
  return counts_.Shift().open > 0 || unaccounted_ ? kExitFailed : kExitOk;
}

std::vector<OpenUnit> Station::open_units() const {
  std::vector<OpenUnit> open = counts_.OpenUnits();
  for (OpenUnit& u : open) {
    std::string why;
    u.restorable = history_.Restore(u.unit_id, why) != nullptr;
  }
  return open;
}

std::vector<SlotStatus> Station::Statuses() const {
  std::vector<SlotStatus> all;
  all.reserve(slots_.size());
  for (const auto& slot : slots_) {
    all.push_back(slot->status());
    all.back().counts = counts_.Slot(all.back().name);
  }
  return all;
}

bool Station::busy() const {
  for (const auto& slot : slots_) {
    if (slot->busy()) return true;
  }
  return false;
}

namespace {

// Where the page listens and with which token; false after saying why (a usage error).
bool PreparePage(const DeviceOptions& o, PageAddress& address, std::string& token, bool& made,
                 Notes& notes) {
  std::string why;
  if (!ParsePageAddress(o.http, address, why)) {
    notes.Say("--http " + why);
    return false;
  }
  if (o.http_token.empty() && !address.loopback) {
    notes.Say("--http " + Printable(o.http) +
              " reaches other computers: give --http-token FILE (made when it does not exist)");
    return false;
  }
  token = PageToken(o.http_token, made, why);
  if (token.empty()) notes.Say(why);
  return !token.empty();
}

}  // namespace

namespace {

// What a station checks before its loop: the firmware files, the log, and that no two slots name
// one port. Returns the exit status to end with, or -1 to go on.
int CheckStation(const DeviceOptions& o, JobKind kind, CheckedInputs& inputs, Notes& notes) {
  const int refused = PrepareInputs(o, inputs, notes);
  if (refused >= 0) return refused;
  if (!o.log_file.empty() && !CheckLog(o, kind, nullptr, notes)) return kExitFailed;
  if (!CheckStationOutputs(o, notes)) return kExitFailed;
  for (size_t i = 0; i < o.slots.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (SameDevice(o.slots[i].port, o.slots[j].port)) {
        notes.Say("slots " + Printable(o.slots[j].name) + " and " + Printable(o.slots[i].name) +
                  " name the same port");
        return kExitFailed;
      }
    }
  }
  return -1;
}

// The page's request, carried out as a scan would be: "" or why not; started: where a unit
// started.
std::string Answer(Station& station, const StationBoard::Request& request, const DeviceOptions& o,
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

}  // namespace

int RunStation(const DeviceOptions& o) {
  InstallStopSignals();
  Notes notes = SaidNotes();
  if (o.slots.empty()) {
    notes.Say("the station file names no slot: add [[slot]] tables with a name and a port");
    return kExitUsage;
  }
  PageAddress page_address;
  std::string token;
  bool token_made = false;
  if (!o.http.empty() && !PreparePage(o, page_address, token, token_made, notes)) {
    return kExitUsage;
  }
  const JobKind kind = o.job == "verify" ? JobKind::Verify : JobKind::Update;
  CheckedInputs inputs;
  int refused = CheckStation(o, kind, inputs, notes);
  StationBoard board;
  if (refused < 0) board.Describe(Described(o, inputs));
  StationPage page(board);
  if (refused < 0 && !o.http.empty()) {
    if (const std::string why = page.Start(page_address, token); !why.empty()) {
      notes.Say(why);
      refused = kExitFailed;
    }
  }
  if (refused >= 0) {
    if (refused == kExitFailed) notes.Say("no unit was touched");
    return refused;
  }

  const bool live = DrawsScreens(stdout) && (o.progress == "auto" || o.progress == "bar");
  QueuedOutput out(stdout);
  QueuedOutput err(stderr);
  StationScreen screen(live, out, err);
  if (!o.http.empty()) {
    // The address to open, with the token: who may read this station's output may drive it.
    screen.Say("the operator's page: " + page.Url() + "?token=" + token +
               (token_made ? " (the token is in " + Printable(o.http_token) + ")" : std::string()));
  }
  screen.Header(FirmwareLine(o, inputs));
  Station station(o, kind, inputs, !live);
  station.Queue({&out, &err});
  if (const std::string why = station.LoadHistory(); !why.empty()) {
    notes.Say(why);
    page.Stop();
    return kExitFailed;
  }
  if (!station.history().torn().empty()) {
    screen.Say("the log's record at " + station.history().torn() +
               " is cut short: it counts as no record");
  }
  // Says where a unit started, in plain output; the screen shows it in its slot's line.
  const auto said = [&](const std::string& why, const std::string& slot, const std::string& unit) {
    if (!why.empty()) {
      screen.Say(why);
    } else if (!live) {
      screen.Say("[" + Printable(slot) + "] unit " +
                 (unit.empty() ? std::string("(its id read from it)") : Printable(unit)));
    }
  };

  const auto began = Clock::now();
  bool said_ending = false;
  bool said_slow = false;
  LineReader reader;
  auto next = Clock::now();
  for (;;) {
    for (const std::string& raw : reader.Take()) {
      const std::string line = Trim(raw);
      if (line.empty() || StopRequested()) continue;
      // The station's own words come before the scan grammar (no slot is named so).
      if (line == "end") {
        station.EndShift();
        continue;
      }
      if (line == "restore" || line.rfind("restore ", 0) == 0) {
        const std::string why = station.Restore({}, Trim(line.substr(7)));
        screen.Say(why.empty() ? "restoring unit " + Printable(Trim(line.substr(7))) : why);
        continue;
      }
      if (line == "operator" || line.rfind("operator ", 0) == 0) {
        const std::string why = station.SignIn(line.substr(8));
        screen.Say(!why.empty() ? why
                   : station.operator_name().empty()
                       ? std::string("nobody is signed in")
                       : "signed in: " + Printable(station.operator_name()));
        continue;
      }
      ScanTarget started;
      const std::string why = station.Scan(line, &started);
      said(why, started.slot, started.unit_id);
    }
    // The page's requests, as the scans: a start names its slot, a stop ends that slot's unit.
    for (auto& request : board.TakeRequests()) {
      std::string slot;
      const std::string why = Answer(station, *request, o, &slot);
      // Answered before anything is written: the page never waits on a blocked terminal.
      request->answer.set_value(why);
      if (why.empty() && !slot.empty()) said(why, slot, request->unit_id);
    }
    if (station.ending() && !said_ending) {
      said_ending = true;
      screen.Say("the shift ends: the running units finish; no new unit starts");
    }
    const std::vector<EndedUnit> ended = station.Tick();
    const std::vector<SlotStatus> now = station.Statuses();
    for (const EndedUnit& e : ended) {
      for (const SlotStatus& s : now) {
        if (s.name == e.slot) screen.Result(StationScreen::Line(s));
      }
      // What brings it back, short enough for a narrow terminal, where the reason fills the
      // slot's line.
      for (const SlotStatus& s : now) {
        if (s.name == e.slot && s.restorable && !e.unit_id.empty()) {
          screen.Say("[" + Printable(e.slot) + "] a line 'restore " + Printable(e.unit_id) +
                     "' puts the unit's backup back");
        }
      }
      // Once a run: an adapter that holds the replies costs every unit the same.
      if (const std::string slow = SlowReplyNote(e.reply_ms); !slow.empty() && !said_slow) {
        said_slow = true;
        screen.Say("[" + Printable(e.slot) + "] " + slow);
      }
    }
    screen.Draw(now, station.refusal(), station.counts());
    board.Publish(
        now, ended,
        {station.counts(), station.open_units(), station.refusal(), {}, station.operator_name()});
    // A stop ends every slot at a command boundary; the loop then ends with the last of them.
    // With the page, the operator may scan there alone: the shift's end or a stop ends it.
    if (!station.busy() &&
        ((reader.ended() && o.http.empty()) || station.ending() || StopRequested())) {
      break;
    }
    next += std::chrono::milliseconds(50);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    if (left.count() > 0) WaitUnlessStopped(static_cast<int>(left.count()));
  }
  if (StopRequested()) {
    page.Stop();
    if (live) out.Write("\n");  // the shell's prompt on a line of its own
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
  return station.ExitStatus();
}

}  // namespace kelvo::cli
