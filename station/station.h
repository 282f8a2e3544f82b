#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jobs/device_session.h"
#include "jobs/job_progress.h"
#include "production/checks.h"
#include "production/shift_counts.h"
#include "production/unit_history.h"
#include "station/slot_status.h"

namespace kelvo::station {

using namespace ::kelvo::production;

// A scanned or typed line without the blanks a scanner or a hand puts around it.
std::string Trim(const std::string& text);

// What a scanned line asks for: a slot by its name (empty: the first free one) and the unit
// (empty: the unit's own id, read from it).
struct ScanTarget {
  std::string slot;
  std::string unit_id;
};
// A scanned line is one word, a unit id for the first free slot (when the units hold their ids,
// ids_from_units, a slot's name), or two, "SLOT UNIT", where SLOT names a slot (in any case).
// Anything else is refused with why, before any command: a third word, a first word that names
// no slot, and (without ids_from_units) a slot's name alone, a fixture's label scanned by
// mistake. The line is trimmed already.
std::optional<ScanTarget> ParseScan(const std::string& line,
                                    const std::vector<std::string>& slot_names, bool ids_from_units,
                                    std::string& why);

// What a front end adds to the slots: a host that mirrors each unit's session (the plain log
// lines and progress records; none when echo is empty or gives nullptr), where lines go as they
// are (the records, with --progress json) and where faults are said (a record the log could not
// take); nowhere when empty.
struct SlotOutput {
  // The unit's slot, its id as scanned ("" when read from it), its port and the bytes its whole
  // run moves on the line.
  std::function<std::unique_ptr<SessionHost>(const std::string& slot, const std::string& unit_id,
                                             const std::string& port, uint32_t wire_bytes)>
      echo;
  SayFn say;
  SayFn note;
};

// One slot: its session while a unit runs, and what it shows. The session's events come from
// the job thread; the rest from the station's loop.
class Slot final : public SessionHost {
 public:
  // Makes the port each unit's session runs on; without one, the session's own serial port.
  using PortMaker = std::function<std::unique_ptr<Port>()>;
  Slot(StationSlot slot, const StationOptions& o, SlotOutput output = {},
       PortMaker make_port = nullptr);

  // Starts a unit: false with the reason when the slot cannot take it.
  bool Start(const std::string& unit_id, const CheckedInputs& inputs, JobKind kind,
             std::string& why, const std::string& operator_name = {});
  // Writes the unit's backup back (an update of the whole EEPROM with the backup's files,
  // checked against their SHA-256 in its record): false with the reason when the slot cannot.
  bool StartRestore(const Restorable& backup, std::string& why, const std::string& operator_name);
  // Ticks the running session; true when its unit has just ended (the record is then written).
  bool Tick();
  void RequestStop() { stop_ = true; }
  bool busy() const { return session_ != nullptr; }
  SlotStatus status() const;
  // What the slot shows of the last scan aimed at it: why it was refused, or "" once it starts.
  void ShowRefusal(const std::string& why);
  const StationSlot& slot() const { return slot_; }
  // The station's units, which give each record its attempt and take it (nullptr: none).
  void Units(UnitHistory* units) { units_ = units; }
  // The record of the last unit that ended.
  const LoggedRecord& last_record() const { return last_record_; }

  // What a unit's job runs with: the station's options and files, or a restore's own.
  struct Run {
    const RunOptions* o = nullptr;
    const CheckedInputs* inputs = nullptr;
    JobKind kind = JobKind::Update;
  };

  void OnNote(const ControllerNote& note) override;
  void OnLinkEvent(const LinkEvent& event) override;
  void OnJobEvent(SessionPart part, const JobEvent& event) override;
  bool StopRequested() override;
  ReadFirstPlan OnReadFirst(const std::vector<EepromBytesRead>& read) override;

 private:
  void Say(const std::string& text) const {
    if (output_.say) output_.say(text);
  }

  StationSlot slot_;
  const StationOptions& o_;
  SlotOutput output_;
  std::unique_ptr<SessionHost> echo_;  // the running unit's mirror, from output_.echo
  PortMaker make_port_;
  std::unique_ptr<Port> port_;  // the running unit's port, when made by make_port_
  // Starts the session of a unit with run's options: false with why not.
  bool Launch(const std::string& unit_id, Run run, std::string& why,
              const std::string& operator_name);

  std::unique_ptr<DeviceSession> session_;
  Run run_;
  // A restore's options and its backup's files, while it runs.
  std::unique_ptr<RunOptions> restore_options_;
  CheckedInputs restore_inputs_;
  BackupFiles backup_;
  UnitHistory* units_ = nullptr;
  LoggedRecord last_record_;
  std::string operator_;  // who was signed in when the running unit started
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards status_ and progress_: the job thread reports into them
  SlotStatus status_;
  JobProgress progress_;
};

// The station's slots and what reaches them: scanned lines, the page's starts and stops, and
// the ticks that run the units. No stream of its own: the front end shows what it returns.
class Station {
 public:
  Station(const StationOptions& o, JobKind kind, const CheckedInputs& inputs,
          SlotOutput output = {}, Slot::PortMaker make_port = nullptr);

  // A scanned line (trimmed), by the scan grammar: "" when a unit started (started then names
  // its slot and unit), else why not.
  std::string Scan(const std::string& line, ScanTarget* started = nullptr);
  // A unit in the named slot (empty: the first free one); unit empty: its id is read from it.
  std::string Start(const std::string& slot, const std::string& unit, std::string* started);
  // The page's stop of a slot's unit: "" or why not.
  std::string Stop(const std::string& slot);
  // Writes a failed unit's backup back, in the slot where it failed (slot: the one the
  // request names, "" for that one): "" when the restore started, else why not.
  std::string Restore(const std::string& slot, const std::string& unit);
  // Every slot's stop, at its next command boundary.
  void StopAll();
  // One tick of every slot: the units that ended.
  std::vector<EndedUnit> Tick();

  // Reads the units that passed from the station's log: nullopt, or why not.
  std::optional<Fault> LoadHistory();
  const UnitHistory& history() const { return history_; }

  std::vector<SlotStatus> Statuses() const;
  // Why the last scan for the first free slot, or for no slot at all, was refused; "" after
  // the next scan.
  const std::string& refusal() const { return refusal_; }
  // The work order's units, for the shift, and those still open.
  UnitCounts counts() const { return counts_.Shift(); }
  std::vector<OpenUnit> open_units() const;
  bool busy() const;
  bool all_passed() const { return all_passed_; }
  // Who runs the units from now: a line "operator NAME", or the page's sign-in; "-" or ""
  // signs out. "" or why the name is none.
  std::string SignIn(const std::string& name);
  const std::string& operator_name() const { return operator_; }
  // The shift's end: no new unit starts; the running ones finish.
  void EndShift() { ending_ = true; }
  bool ending() const { return ending_; }
  // How the shift ends: 0 when no unit of the order is left open, 1 when one is (or a unit
  // without an id did not pass), 4 when a record could not be written.
  int ExitStatus() const;

 private:
  Slot* Find(const std::string& name);
  // Starts a unit: "" or why not; refused_in: the slot the refusal belongs to, or nullptr.
  std::string Begin(const std::string& name, const std::string& unit, std::string* started,
                    Slot*& refused_in);
  // A refused scan: shown in the slot it was aimed at (else the station's own line) and kept
  // as a record of its own (restore: a refused restore's); nothing reached a device.
  void Refuse(Slot* slot, const std::string& unit, const std::string& why, bool restore = false);
  // Why no unit may start now ("" when one may): the shift's end, nobody signed in.
  std::string Closed() const;

  const StationOptions& o_;
  JobKind kind_;
  const CheckedInputs& inputs_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::string> names_;
  UnitHistory history_;
  ShiftCounts counts_;
  SayFn say_;
  SayFn note_;
  std::string refusal_;
  bool all_passed_ = true;
  bool unaccounted_ = false;
  bool record_lost_ = false;
  bool ending_ = false;
  std::string operator_;
};

}  // namespace kelvo::station
