/*
 * Builds the record of one run and writes it out. MakeRecord lays down what the options and
 * checked files tell beforehand; RefusedRecord completes it for a unit that never reached a
 * device, SessionRecord for a session that ran, through FillRecord, ExitOf and RestoreHint.
 * WriteRecord then links the record to the unit's history, appends it to the log as a JSON line
 * and may still change its exit, so the exit to report is the record's after that call.
 */
#include "production/run_record.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/printable.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/system_error.h"
#include "link/port_list.h"
#include "production/stop.h"
#include "production/system.h"

namespace kelvo::production {

RunRecord MakeRecord(const RunOptions& o, JobKind kind, const std::string& port,
                     const CheckedInputs& inputs) {
  RunRecord r;
  r.id = RandomUuid();
  r.restore = !o.restore_of.empty();
  r.previous = o.restore_of;
  r.station_file = {"station_file", o.config, o.config_sha256};
  r.operator_name = o.operator_name;
  r.firmware_name = o.firmware_name;
  r.firmware_version = o.firmware_version;
  r.mode = kind;
  r.whole_eeprom = o.all_eeprom;
  r.only_changed = o.only_changed;
  r.port = port;
  r.fields = o.record_fields;
  r.started = r.ended = std::chrono::system_clock::now();
  // The port may be given as a link, such as one under /dev/serial/by-id, so both the resolved and
  // the given path are compared with the list. With ec, a path that cannot be resolved comes back
  // empty instead of throwing, and the given one still gets its chance.
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(port, ec).string();
  for (const PortInfo& p : ListSerialPorts()) {
    if (p.path == real || p.path == port) {
      r.by_id = p.by_id;
      r.usb_serial = p.serial;
    }
  }
  // A read-out writes these files, so their digests are not known yet: FillRecord puts them in by
  // position, flash at 0 and EEPROM at 1.
  const bool outputs = kind == JobKind::Readout;
  r.files = {{"flash", o.flash, outputs ? std::string() : Sha256Hex(inputs.flash_text)},
             {"eeprom", o.eeprom, outputs ? std::string() : Sha256Hex(inputs.eeprom_text)}};
  return r;
}

RunRecord RefusedRecord(const RunOptions& o, JobKind kind, const std::string& port,
                        const std::string& unit_id, const std::string& why,
                        const CheckedInputs& inputs, bool restore) {
  RunRecord r = MakeRecord(o, kind, port, inputs);
  if (restore) {
    // Set here because o need not come from RestoreOptions: the files MakeRecord listed are
    // dropped, and the EEPROM settings become those of a restore.
    r.restore = true;
    r.files.clear();
    r.whole_eeprom = true;
    r.only_changed = false;
  }
  r.unit_id = unit_id;
  r.result = SessionResult::Refused;
  r.exit = kExitFailed;
  r.reason = why;
  r.pages_written = kind == JobKind::Update ? 0 : -1;
  return r;
}

RunRecord SessionRecord(const RunOptions& o, JobKind kind, const std::string& port,
                        const std::string& unit_id, const BackupFiles* backup,
                        const CheckedInputs& inputs, const SessionReport& report,
                        const std::string& slot) {
  RunRecord r = MakeRecord(o, kind, port, inputs);
  r.unit_id = unit_id;
  r.slot = slot;
  // A backup that never began (the port did not open, the unit was refused) left no files: the
  // record names none, so that nobody looks for them.
  if (backup && !report.backup_phases.empty()) {
    r.backup_flash.path = backup->flash;
    r.backup_eeprom.path = backup->eeprom;
  }
  // The backup paths have to be in place by now: FillRecord adds their digests only where a path
  // is set, and RestoreHint reads the paths after it.
  FillRecord(r, report, ExitOf(report, inputs.forced_warning));
  if (!r.recovery.empty()) r.recovery += RestoreHint(o, r);
  return r;
}

std::string RestoreHint(const RunOptions& o, const RunRecord& r) {
  // A restore takes no backup of its own, yet can be run again by the unit's id, so it passes here
  // and ends without a hint only when the log cannot be used.
  if (r.backup_flash.path.empty() && !r.restore) return {};
  // The log finds the unit's backup again by its id: the short command, the station's own words.
  if (!o.log_file.empty() && !r.unit_id.empty() && !IsFifo(o.log_file)) {
    if (!r.slot.empty()) {
      return "; to put the backup back: Restore in slot " + r.slot + " or a line 'restore " +
             r.unit_id + "'";
    }
    return "; to put the backup back: kelvo-flash restore " +
           (o.config.empty() ? "--log " + o.log_file : "--config " + o.config) + " " + r.unit_id;
  }
  if (r.backup_flash.path.empty()) return {};
  return "; to put the backup back: kelvo-flash write -p " + r.port + " --all-eeprom --flash " +
         r.backup_flash.path + " --eeprom " + r.backup_eeprom.path;
}

int ExitOf(const SessionReport& report, bool forced_warning) {
  switch (report.result) {
    case SessionResult::Ok:
      return forced_warning ? kExitWarning : kExitOk;
    case SessionResult::Warning:
      return kExitWarning;
    case SessionResult::Stopped:
      return StoppedStatus();
    case SessionResult::Failed:
    case SessionResult::Refused:
      break;
  }
  return kExitFailed;
}

std::string SlowReplyNote(double reply_ms) {
  if (reply_ms <= kSlowReplyMs) return {};
  // An update waits for 1,029 replies, half of them reads'.
  char text[160];
  // The delay counts once per reply: 16 ms gives 16 * 1029 / 1000 = 16.46, printed as 16 s.
  std::snprintf(text, sizeof text,
                "the instrument's replies come %.1f ms late (the median, beyond the line's own "
                "time): about %.0f s more per update; ",
                reply_ms, reply_ms * 1029 / 1000);
  return text + std::string(kLatencyMend);
}

void FillRecord(RunRecord& r, const SessionReport& report, int exit) {
  r.started = report.started;
  r.reply_ms = report.reply_ms;
  r.ended = report.ended;
  r.phases = report.phases;
  r.backup_phases = report.backup_phases;
  r.exit = exit;
  r.result = report.result;
  if (!report.unit_id.empty()) r.unit_id = report.unit_id;
  r.unit_bytes = report.unit_bytes;
  r.stop_in_flight = report.stop_in_flight;
  for (const std::string& reason : report.reasons) {
    r.reason += (r.reason.empty() ? "" : "; ") + reason;
  }
  // The phase that did not end ok; else the last one; "connecting" or "waiting" when no job
  // began.
  r.phase.clear();
  // The backup's phases are searched first, and the first bad one stays: a later failure does not
  // replace it.
  for (const std::vector<PhaseRecord>* phases : {&report.backup_phases, &report.phases}) {
    for (const PhaseRecord& p : *phases) {
      if (p.outcome != PhaseOutcome::Ok && r.phase.empty()) r.phase = RecordPhaseWord(p.phase);
    }
  }
  // Only the job's own phases are looked at: when the backup alone ran, all ok, a connected unit's
  // record keeps an empty phase.
  if (r.phase.empty() && !report.phases.empty()) {
    r.phase = RecordPhaseWord(report.phases.back().phase);
  }
  // The port that never opened; the bootloader that never answered.
  if (!report.connected) r.phase = report.opened ? "waiting" : "connecting";
  r.waiting = RunRecord::Waiting{report.waiting, report.waiting_seconds};
  if (r.mode == JobKind::Update) r.pages_written = std::max(0, report.pages_written);
  if (r.mode == JobKind::Readout) {
    r.files[0].sha256 = report.saved_sha256[0];
    r.files[1].sha256 = report.saved_sha256[1];
  }
  if (!r.backup_flash.path.empty()) {
    r.backup_flash.sha256 = report.backup_sha256[0];
    r.backup_eeprom.sha256 = report.backup_sha256[1];
  }
  if (!report.device_flash.empty()) r.device_flash_sha256 = Sha256Hex(report.device_flash);
  if (!report.device_eeprom.empty()) r.device_eeprom_sha256 = Sha256Hex(report.device_eeprom);
  // Set only when writing began and the run did not end well; SessionRecord adds the restore hint
  // only where there is a recovery text.
  if (report.result != SessionResult::Ok && report.result != SessionResult::Warning &&
      report.began_writing) {
    r.recovery = "switch the unit off and on, and run the update again (the bootloader stays)";
  }
}

void WriteRecord(const RunOptions& o, RunRecord& r, const SayFn& out, Faults& faults, bool to_log,
                 UnitHistory* units) {
  // Linked before RecordJson, so that the line is made from the linked record.
  if (units) units->Link(r);
  std::string line = RecordJson(r) + "\n";
  if (!o.log_file.empty() && to_log) {
    const int err = AppendToFile(o.log_file, line, [] { return StopRequested(); });
    if (err != 0) {
      // A line that trusts its records must not count this run as done.
      if (r.exit == kExitOk || r.exit == kExitWarning) r.exit = kExitRecordLost;
      // Made again because the exit may have just changed.
      line = RecordJson(r) + "\n";
      faults.Add(SystemFault(FaultKind::Output, o.log_file,
                             "cannot append to the log " + Printable(o.log_file), err));
      out(line);  // its only copy
      if (units) units->Note(r);
      return;
    }
  }
  // Noted after the append, so that the history takes the exit as it finally stands.
  if (units) units->Note(r);
  if (o.progress == "json") out(line);
}

}  // namespace kelvo::production
