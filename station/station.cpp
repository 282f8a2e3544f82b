/*
 * Decides which scanned units may start in which slot, runs them there and records how each one
 * ended. A scan is parsed, checked against the sign-in, the slots and the log's history, and
 * handed to a slot, which checks the id, port and backup before it creates a device session. Tick
 * has to be called repeatedly: it notices a finished session, writes its record, updates the
 * counts and frees the slot. Session callbacks and status readers share a slot's status_ and
 * progress_ under its mutex. A refused start leaves a record too, and its reason shows in the slot
 * it was aimed at or, without one, for the whole station.
 */
#include "station/station.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/printable.h"
#include "jobs/job_log.h"
#include "link/port_list.h"
#include "production/stop.h"

namespace kelvo::station {

namespace {

// The wall clock rather than a steady one, because changed_ms is given out as UTC milliseconds
// since 1970.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The work order the counts cover: the [record] field work-order, or none.
std::string WorkOrder(const RunOptions& o) {
  // The first field with this key wins if there are several.
  for (const auto& [key, value] : o.record_fields) {
    if (key == "work-order") return value;
  }
  return {};
}

// Slot names as scans name them: in any case.
bool SameName(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts matter for bytes above 127: std::tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Strips blanks, tabs and line ends from both sides and keeps those inside: " AB 12 \r\n" has from
// = 1 and to = 5, which gives the five characters "AB 12". Text of nothing else gives "".
std::string Trim(const std::string& text) {
  const size_t from = text.find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return {};
  const size_t to = text.find_last_not_of(" \t\r\n");
  return text.substr(from, to - from + 1);
}

// Two words are a slot and a unit, one word is a unit for whichever slot is free. The slot comes
// back spelled as in slot_names, which Station::Find needs because it compares exactly: with a
// slot "A", the scan "a SN7" gives {"A", "SN7"}. On nullopt, why holds the reason.
std::optional<ScanTarget> ParseScan(const std::string& line,
                                    const std::vector<std::string>& slot_names, bool ids_from_units,
                                    std::string& why) {
  std::vector<std::string> words;
  // Runs of blanks make no empty words. Only blanks and tabs part words, so a carriage return left
  // at the end would belong to the last word. For that last word end is npos, and substr takes the
  // rest of the line.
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
  // Tested before the word is taken for a unit id, so a slot's label is never used as one. Where
  // ids are read from the units, the slot alone is enough, and the empty unit id is filled in
  // later by OnReadFirst.
  if (const std::string slot = slot_named(words[0]); !slot.empty()) {
    if (ids_from_units) return ScanTarget{slot, {}};
    why = Printable(words[0]) + " is a slot's name, not a unit id: scan the unit's label (or " +
          "SLOT UNIT)";
    return std::nullopt;
  }
  return ScanTarget{{}, words[0]};
}

std::string SlotPhaseTitle(const SlotPhase& p) {
  if (!p.connected) return {};
  if (!p.phase) return "Connected";
  return (p.backup ? "Backup: " : "") + std::string(PhaseTitle(*p.phase));
}

std::string SlotPhaseWord(const SlotPhase& p) {
  if (!p.connected) return {};
  if (!p.phase) return "connected";
  return (p.backup ? "backup_" : "") + std::string(RecordPhaseWord(*p.phase));
}

// Without a default case a compiler can warn when a new state has no word here. Stopped leaves the
// switch and shares the final return.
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

Slot::Slot(StationSlot slot, const StationOptions& o, SlotOutput output, PortMaker make_port)
    : slot_(std::move(slot)), o_(o), output_(std::move(output)), make_port_(std::move(make_port)) {
  status_.name = slot_.name;
  status_.port = slot_.port;
}

// The run keeps pointers to the options and to inputs, and Tick reads both again for the record,
// so inputs must outlive the session.
bool Slot::Start(const std::string& unit_id, const CheckedInputs& inputs, JobKind kind,
                 std::string& why, const std::string& operator_name) {
  return Launch(unit_id, {&o_, &inputs, kind}, why, operator_name);
}

// Runs a restore as an update whose inputs are the backup's files. Its options and inputs are kept
// in the slot, because the run points to them until Tick has written the record.
bool Slot::StartRestore(const Restorable& backup, std::string& why,
                        const std::string& operator_name) {
  // Has to come before PrepareInputs, which would overwrite restore_inputs_ while a running
  // restore still uses it. The empty Run is never looked into: Launch returns at its own busy
  // check first.
  if (session_) return Launch(backup.unit_id, {}, why, operator_name);  // says it is busy
  auto options = std::make_unique<RunOptions>(RestoreOptions(o_, backup));
  Faults faults;
  // The backup's files as its record has them: a file changed since is not written.
  if (!PrepareInputs(*options, restore_inputs_, faults)) {
    why = "slot " + Printable(slot_.name) + ": the backup of unit " + Printable(backup.unit_id) +
          " is not as its record has it: " + faults.Joined() + "; nothing was written";
    return false;
  }
  // Set before Launch because a restore_options_ that is not null also tells OnReadFirst that this
  // is a restore. It is dropped again if Launch refuses, or the next ordinary unit would skip the
  // check for duplicates.
  restore_options_ = std::move(options);
  if (!Launch(backup.unit_id, {restore_options_.get(), &restore_inputs_, JobKind::Update}, why,
              operator_name)) {
    restore_options_.reset();
    return false;
  }
  // Launch clears this flag, so it can only be set after Launch has succeeded.
  std::lock_guard<std::mutex> lock(mutex_);
  status_.restoring = true;
  return true;
}

// Makes every check that can refuse before it touches the status, so a refused start leaves the
// last unit's result on show. Once the status is reset nothing here refuses any more.
bool Slot::Launch(const std::string& unit_id, Run run, std::string& why,
                  const std::string& operator_name) {
  if (session_) {
    why = "slot " + Printable(slot_.name) + " is busy with unit " + Printable(status().unit_id);
    return false;
  }
  const RunOptions& o = *run.o;
  const JobKind kind = run.kind;
  Faults unit_faults;
  if (!CheckUnitId(o, unit_id, unit_faults)) {
    why = "slot " + Printable(slot_.name) + ": " + unit_faults.Joined() + "; nothing was written";
    return false;
  }
  std::string error;
  // Ports are listed anew for each unit, so the configured name is resolved against what is
  // plugged in now. An empty result means it was not, and error says why.
  const std::string port = ResolvePortName(slot_.port, ListSerialPorts(), &error);
  if (port.empty()) {
    why = "slot " + Printable(slot_.name) + ": " + error;
    return false;
  }
  const BackupFiles* backup = nullptr;
  if (!o.backup_dir.empty() && kind == JobKind::Update) {
    // Kept in the slot and not in a local, since OnReadFirst and Tick need the same names after
    // Launch has returned.
    backup_ = BackupNames(o.backup_dir, slot_.name, port, unit_id);
    Faults faults;
    if (!CheckBackup(backup_, faults)) {
      why = "slot " + Printable(slot_.name) + ": " + faults.Joined() + "; nothing was written";
      return false;
    }
    backup = &backup_;
  }
  DeviceRequest request = MakeRequest(o, kind, port, unit_id, *run.inputs, backup);
  // Counted here because request is moved into the session further down. The figure sizes both the
  // progress and the echo.
  const uint32_t wire = WireBytes(o, request);
  {
    // Everything about the new unit changes under one lock, so a reader never sees its id beside
    // the last unit's reason. The passed and failed totals and the refusal are left alone.
    std::lock_guard<std::mutex> lock(mutex_);
    status_.port = port;
    status_.unit_id = unit_id;
    status_.state = SlotState::Waiting;
    status_.phase = {};
    status_.position = 0;
    status_.seconds_left = -1;
    status_.reason.clear();
    status_.restoring = false;
    status_.restorable = false;
    status_.changed_ms = NowMs();
    progress_ = JobProgress(wire);
  }
  // These are set before the session is created because its callbacks use them: run_ in
  // OnReadFirst, stop_ in StopRequested, echo_ in each event.
  run_ = run;
  stop_ = false;
  operator_ = operator_name;
  echo_ = output_.echo ? output_.echo(slot_.name, unit_id, port, wire) : nullptr;
  // A port maker replaces the session's own serial port. Only the session's own port is given to
  // AttachStop.
  if (make_port_) {
    port_ = make_port_();
    session_ = std::make_unique<DeviceSession>(std::move(request), *this, *port_);
  } else {
    session_ = std::make_unique<DeviceSession>(std::move(request), *this);
    AttachStop(*session_->serial_port());
  }
  return true;
}

// Returns true once per unit, on the call that finds its session finished; session_ is then gone,
// and further calls return false until the next launch.
bool Slot::Tick() {
  if (!session_ || !session_->Tick()) return false;
  const SessionReport& report = session_->report();
  echo_.reset();  // its last lines before the record's notes
  // The job thread may have set the unit id (one read from the unit).
  RunRecord r = SessionRecord(*run_.o, run_.kind, session_->request().port, status().unit_id,
                              session_->request().backup_flash_path.empty() ? nullptr : &backup_,
                              *run_.inputs, report, slot_.name);
  r.operator_name = operator_;
  Faults lost;
  lost.out = output_.note;
  // Written before the state is chosen, because what could not be recorded is collected in lost
  // and belongs in the reason shown. It also comes before the restorable lookup, which asks the
  // same units_ that is passed in here.
  WriteRecord(
      *run_.o, r, [this](const std::string& text) { Say(text); }, lost, true, units_);
  last_record_ = Logged(r);
  Fault unused;
  // Looked up only for a run that ended neither Ok nor with a warning and whose unit has an id,
  // and before the mutex is taken, so readers of the status do not wait for it.
  const bool restorable = units_ && r.result != SessionResult::Ok &&
                          r.result != SessionResult::Warning && !r.unit_id.empty() &&
                          units_->Restore(r.unit_id, unused) != nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.seconds = std::chrono::duration<double>(report.ended - report.started).count();
    const bool ok = r.exit == kExitOk || r.exit == kExitWarning;
    // The order decides: a stopped run is Stopped whatever its exit status, then a bad exit is
    // Fail, and only a good one is split into Restored and Pass. A successful restore therefore
    // never raises passed, and a failed one shows Fail without raising failed.
    status_.state = r.result == SessionResult::Stopped ? SlotState::Stopped
                    : !ok                              ? SlotState::Fail
                    : r.restore                        ? SlotState::Restored
                                                       : SlotState::Pass;
    status_.reason = r.reason;
    // The separator goes in only between two texts: "no reply" and "restore it" become "no reply;
    // restore it", while a recovery alone stands without it.
    if (!r.recovery.empty()) status_.reason += (r.reason.empty() ? "" : "; ") + r.recovery;
    // A unit that passed but left no record fails for the line: say why where it shows.
    if (!lost.found.empty()) status_.reason += (status_.reason.empty() ? "" : "; ") + lost.Joined();
    if (status_.state == SlotState::Pass) ++status_.passed;
    if (status_.state == SlotState::Fail && !r.restore) ++status_.failed;
    status_.restorable = restorable;
    status_.restoring = false;
    status_.refusal.clear();
    status_.changed_ms = NowMs();
  }
  // The session goes before the port it was given, and restore_options_ goes last because run_.o
  // may point to it.
  session_.reset();
  port_.reset();
  restore_options_.reset();
  return true;
}

// Returns a copy, so callers hold no lock while they use it. The time left is asked of progress_
// at each call; in the other states the -1 set at launch stands.
SlotStatus Slot::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  SlotStatus s = status_;
  if (s.state == SlotState::Running) s.seconds_left = progress_.seconds_left();
  return s;
}

void Slot::ShowRefusal(const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The same text again is no change. A successful start clears the refusal with "", and this
  // keeps changed_ms still when there was none to clear.
  if (status_.refusal == why) return;
  status_.refusal = why;
  status_.changed_ms = NowMs();
}

void Slot::OnNote(const ControllerNote& note) {
  if (echo_) echo_->OnNote(note);
}

// The echo is called after the lock is released, here and in OnJobEvent: mutex_ is not recursive,
// so output code that asked for status() under it would deadlock.
void Slot::OnLinkEvent(const LinkEvent& event) {
  if (event.step == LinkStep::Connected) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.state = SlotState::Running;
    status_.phase = {true, std::nullopt, false};
    status_.changed_ms = NowMs();
  }
  if (echo_) echo_->OnLinkEvent(event);
}

void Slot::OnJobEvent(SessionPart part, const JobEvent& event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only what the slot shows counts as its change: most events move the bar by less than
    // one percent.
    if (progress_.OnEvent(event)) {
      const SlotPhase phase{true, progress_.current(), part == SessionPart::Backup};
      const int position = progress_.run_position();
      if (phase != status_.phase || position != status_.position) {
        status_.phase = phase;
        status_.position = position;
        status_.changed_ms = NowMs();
      }
    }
  }
  if (echo_) echo_->OnJobEvent(part, event);
}

// Takes the bytes read from the EEPROM before the job goes on, and answers with the unit's id and
// a refusal if it must not go on. An id found this way goes into status_, which is where Tick
// takes the record's id from.
ReadFirstPlan Slot::OnReadFirst(const std::vector<EepromBytesRead>& read) {
  const DeviceRequest& request = session_->request();
  // status() locks the mutex itself, so it has to be called before the lock below is taken.
  const std::string scanned = status().unit_id;
  ReadFirstPlan plan = PlanAfterRead(*run_.o, scanned, read, request.port, slot_.name,
                                     request.backup_flash_path.empty() ? nullptr : &backup_);
  if (!plan.unit_id.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.unit_id = plan.unit_id;
  }
  // An id read from the unit meets the log as a scanned one does: a second unit that holds an
  // id that passed (a copied EEPROM) is not programmed as if it were the first.
  if (plan.refusal.empty() && units_ && !o_.allow_duplicates && request.kind == JobKind::Update &&
      !restore_options_) {
    // Begin could not make this check for a scan without an id. A restore is left out, since its
    // unit may have passed an earlier update before the one that failed.
    if (const std::string where = units_->Passed(plan.unit_id); !where.empty()) {
      plan.refusal = "unit " + Printable(plan.unit_id) + " passed " + where +
                     " (a station file's duplicates = \"allow\" lets it again)";
    }
  }
  return plan;
}

// Either this slot's own stop or the one for the whole process. The production:: is needed:
// without it the name would find this method, which would call itself forever.
bool Slot::StopRequested() {
  return stop_ || production::StopRequested();
}

Station::Station(const StationOptions& o, JobKind kind, const CheckedInputs& inputs,
                 SlotOutput output, Slot::PortMaker make_port)
    : o_(o),
      kind_(kind),
      inputs_(inputs),
      counts_(ModeOf(kind), WorkOrder(o), o.config),
      say_(output.say),
      note_(output.note) {
  // slots_ and names_ grow together, so index i means the same slot in both; Find and Scan rely on
  // that. Slots are held by pointer and keep their address as the vector grows, and all of them
  // share one history_.
  for (const StationSlot& s : o.slots) {
    slots_.push_back(std::make_unique<Slot>(s, o, output, make_port));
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

// Returns "" when a unit was started, or else the reason. A line that cannot be parsed is refused
// here and any other refusal is made inside Start, so each refused scan is recorded once.
std::string Station::Scan(const std::string& line, ScanTarget* started) {
  std::string why;
  const auto target = ParseScan(line, names_, o_.unit_id_from.length > 0, why);
  if (!target) {
    // Aimed at a slot when its first word names one: the refusal shows there.
    const std::string first = line.substr(0, line.find_first_of(" \t"));
    Slot* aimed = nullptr;
    // For "A SN1 SN2" the first word is "A", so slot A shows the refusal for three words. If no
    // name matches, aimed stays null and the station shows it.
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
    // Only a start that named no slot clears the station's refusal. The chosen slot's own refusal
    // is cleared by Begin.
    refusal_.clear();
  }
  return why;
}

// Shows the reason in the slot, or for the whole station when slot is null, and writes a record of
// the refusal with the operator signed in at that moment.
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
  Faults lost;
  lost.out = note_;
  WriteRecord(
      o_, r,
      [this](const std::string& text) {
        if (say_) say_(text);
      },
      lost, true, &history_);
}

std::string Station::Closed() const {
  if (ending_) return "the shift is ending: no new unit starts";
  if (o_.require_operator && operator_.empty()) {
    return "nobody is signed in: sign in on the page, or with a line 'operator NAME'";
  }
  return {};
}

// Returns "" when the restore was started. Each refusal goes through the local refuse, so it is
// both shown and recorded as a refused restore.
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
  Fault why;
  const Restorable* backup = history_.Restore(unit, why);
  if (!backup) return refuse(aimed, why.text);
  // Where it failed: the unit is still in that fixture, on that port.
  Slot* slot = Find(backup->slot);
  // Naming a slot is optional, but a wrong one is not corrected: for a unit that failed in slot A,
  // a restore aimed at B is refused, and B shows why.
  if (!slot || (aimed && aimed != slot)) {
    return refuse(aimed, "unit " + Printable(unit) + " failed in " +
                             (backup->slot.empty() ? std::string("no slot of this station")
                                                   : "slot " + Printable(backup->slot)) +
                             ": its backup goes back there");
  }
  for (const auto& other : slots_) {
    // The target slot is left out because StartRestore reports it as busy itself. A different slot
    // running the same id would mean two units with one serial number.
    if (other.get() != slot && other->busy() && other->status().unit_id == unit) {
      return refuse(slot, "unit " + Printable(unit) + " is running in slot " +
                              Printable(other->status().name) + " now; nothing was started");
    }
  }
  if (std::string refused; !slot->StartRestore(*backup, refused, operator_)) {
    return refuse(slot, refused);
  }
  slot->ShowRefusal("");
  return {};
}

std::string Station::Begin(const std::string& name, const std::string& unit, std::string* started,
                           Slot*& refused_in) {
  // Shown in the tile the scan named, when it named one.
  if (!name.empty()) refused_in = Find(name);
  // refused_in is set before this first return, so even a closed station shows its refusal in the
  // named slot. It stays null when no slot was named, also after one was picked below.
  if (std::string why = Closed(); !why.empty()) return why;
  Slot* slot = nullptr;
  if (name.empty()) {
    // Takes the first free slot in the order of o.slots: with A busy and B and C free, the unit
    // goes to B.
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
    // An empty id is let through here and below because it is not known until the unit is read;
    // OnReadFirst then looks it up in the history.
    if (const std::string where = history_.Passed(unit); !where.empty()) {
      return "unit " + Printable(unit) + " passed " + where +
             "; nothing was started (a station file's duplicates = \"allow\" lets it again)";
    }
  }
  // One unit in one fixture: the same id running in two slots would be two units with one
  // serial number.
  for (const auto& other : slots_) {
    // The chosen slot is skipped, as Launch refuses a busy one with its own message. The status
    // holds ids read from units too, so those are compared as well.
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

// Only asks for the stop. The slot stays taken until a later Tick finds the session ended and
// records it.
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

// Several slots may end in one call, and each adds an entry in slot order. The time given is that
// of this call, not the end noted in the session's report.
std::vector<EndedUnit> Station::Tick() {
  std::vector<EndedUnit> ended;
  for (auto& slot : slots_) {
    if (!slot->Tick()) continue;
    counts_.Note(slot->last_record());
    const SlotStatus s = slot->status();
    if (s.state != SlotState::Pass) all_passed_ = false;
    // A unit that did not pass and holds no id cannot be counted: it is owed all the same.
    if (s.state != SlotState::Pass && s.unit_id.empty()) unaccounted_ = true;
    // Never cleared here, so one lost record decides ExitStatus whatever the later units do.
    if (slot->last_record().exit == kExitRecordLost) record_lost_ = true;
    ended.push_back({UtcMillis(std::chrono::system_clock::now()), s.name, s.unit_id, s.state,
                     s.reason, s.seconds, slot->last_record().reply_ms});
  }
  return ended;
}

// Without a log there is nothing to load, and that is no fault. The log is read for the history
// first, and a fault there leaves the counts unloaded.
std::optional<Fault> Station::LoadHistory() {
  if (o_.log_file.empty()) return std::nullopt;
  if (auto fault = history_.Load(o_.log_file)) return fault;
  return counts_.Load(o_.log_file);
}

// A blank name or "-" signs the operator out. A name that is refused leaves whoever was signed in
// before.
std::string Station::SignIn(const std::string& name) {
  const std::string who = Trim(name);
  if (who.empty() || who == "-") {
    operator_.clear();
    return {};
  }
  if (const auto why = OperatorNameFault(who)) return why->text;
  operator_ = who;
  return {};
}

// A lost record outranks the units still open. Otherwise the exit is a failure if a unit is open
// or one ended without passing and without an id, which the counts cannot hold.
int Station::ExitStatus() const {
  if (record_lost_) return kExitRecordLost;
  return counts_.Shift().open > 0 || unaccounted_ ? kExitFailed : kExitOk;
}

std::vector<OpenUnit> Station::open_units() const {
  std::vector<OpenUnit> open = counts_.OpenUnits();
  for (OpenUnit& u : open) {
    Fault why;
    // Asked of the history at each call, so a unit restored since is no longer offered. The reason
    // in why is not used.
    u.restorable = history_.Restore(u.unit_id, why) != nullptr;
  }
  return open;
}

std::vector<SlotStatus> Station::Statuses() const {
  std::vector<SlotStatus> all;
  all.reserve(slots_.size());
  for (const auto& slot : slots_) {
    all.push_back(slot->status());
    // The counts are kept by the station and not by the slot, so they are filled into each copy
    // here; status() on its own leaves them at their defaults.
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

}  // namespace kelvo::station
