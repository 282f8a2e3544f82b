#include "cli/device_job.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/printable.h"
#include "cli/console_host.h"
#include "cli/signals.h"
#include "cli/system.h"
#include "jobs/jobs.h"
#include "production/checks.h"
#include "production/system.h"

namespace kelvo::cli {

namespace {

// --progress's word as a style.
ProgressStyle StyleOf(const std::string& name) {
  if (name == "json") return ProgressStyle::Json;
  if (name == "none") return ProgressStyle::None;
  if (name == "bar") return ProgressStyle::Bar;
  return ProgressStyle::Auto;
}

// One port's run of a one-shot command: its session and the host that shows it.
struct PortRun {
  // log: where the log lines go (stderr when a file goes to standard output).
  PortRun(DeviceRequest request, const DeviceOptions& o, bool several, FILE* log)
      : host(StyleOf(o.progress), WireBytes(o, request), request.port,
             several ? "[" + Printable(request.port) + "] " : std::string(), {}, log),
        session(std::move(request), host) {
    AttachStop(*session.serial_port());
  }
  ConsoleHost host;
  DeviceSession session;
};

}  // namespace

void WriteOnStderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
}

Notes SaidNotes() {
  Notes notes;
  notes.out = [](const std::string& text) { WriteOnStderr("kelvo-flash: " + text + "\n"); };
  return notes;
}

int WorseExit(int a, int b) {
  // Stopped outranks failed, failed a lost record, and that a warning.
  const auto rank = [](int exit) {
    return exit >= 128               ? 4
           : exit == kExitFailed     ? 3
           : exit == kExitRecordLost ? 2
           : exit == kExitWarning    ? 1
                                     : 0;
  };
  return rank(b) > rank(a) ? b : a;
}

int RunDeviceJob(const DeviceOptions& o, JobKind kind) {
  // First of all, so that no wait, not even for a file, ignores a stop.
  InstallStopSignals();
  Notes notes = SaidNotes();
  CheckedInputs inputs;
  FileTarget outputs[2];
  std::vector<std::string> ports;
  std::vector<BackupFiles> backups;
  int refused = ResolvePorts(o.ports, ports, notes) ? -1 : kExitFailed;
  if (refused < 0) {
    if (kind == JobKind::Readout) {
      if (!CheckOutputs(o, outputs[0], outputs[1], notes)) refused = kExitFailed;
    } else {
      refused = PrepareInputs(o, inputs, notes);
    }
  }
  bool log_ok = true;
  if (refused < 0 && !o.log_file.empty()) log_ok = CheckLog(o, kind, outputs, notes);
  if (refused < 0 && log_ok && !o.backup_dir.empty()) {
    for (size_t i = 0; i < ports.size(); ++i) {
      // Ports named alike ("a/port", "b/port") stay apart by their place on the command line.
      backups.push_back(BackupNames(o.backup_dir, ports.size() > 1 ? std::to_string(i + 1) : "",
                                    ports[i], i < o.unit_ids.size() ? o.unit_ids[i] : ""));
      if (!CheckBackup(backups.back(), notes)) refused = kExitFailed;
    }
  }
  if (!log_ok) refused = kExitFailed;
  const auto unit_of = [&o](size_t i) {
    return i < o.unit_ids.size() ? o.unit_ids[i] : std::string();
  };
  for (size_t i = 0; refused < 0 && kind != JobKind::Readout && i < ports.size(); ++i) {
    if (!CheckUnitId(o, unit_of(i), notes)) refused = kExitFailed;
    for (size_t j = 0; refused < 0 && j < i; ++j) {
      // One unit id on two units: two units would carry the same serial number.
      if (!unit_of(i).empty() && unit_of(i) == unit_of(j)) {
        notes.Say("--unit-id " + Printable(unit_of(i)) + " is given for two ports (" +
                  Printable(ports[j]) + " and " + Printable(ports[i]) + "): one unit, one id");
        refused = kExitFailed;
      }
    }
  }
  // The log's units: each record says which attempt it is for its unit, and the one before it.
  UnitHistory units;
  // Unreadable: no links, as for a new log; a FIFO log is read by someone else, never by us.
  if (!o.log_file.empty() && log_ok && !IsFifo(o.log_file)) units.Load(o.log_file);
  if (refused >= 0) {
    if (refused == kExitFailed) notes.Say("the device was not touched");
    // One record per port: by its path where every name was resolved, else as it was given.
    const std::vector<std::string>& named = ports.size() == o.ports.size() ? ports : o.ports;
    for (size_t i = 0; i < named.size(); ++i) {
      RunRecord r = MakeRecord(o, kind, named[i], inputs);
      r.unit_id = unit_of(i);
      r.result = refused == kExitFailed ? SessionResult::Refused : SessionResult::Stopped;
      r.exit = refused;
      r.reason = notes.Joined();
      WriteRecord(o, r, WriteOnStderr, log_ok, &units);
    }
    return refused;
  }

  const bool several = ports.size() > 1;
  // A read-out's file on standard output (/dev/stdout into a pipe) keeps it for the HEX text.
  FILE* log = kind == JobKind::Readout && (IsStream(o.flash, stdout) || IsStream(o.eeprom, stdout))
                  ? stderr
                  : stdout;
  std::vector<std::unique_ptr<PortRun>> runs;
  for (size_t i = 0; i < ports.size(); ++i) {
    DeviceRequest request =
        MakeRequest(o, kind, ports[i], unit_of(i), inputs, backups.empty() ? nullptr : &backups[i]);
    runs.push_back(std::make_unique<PortRun>(std::move(request), o, several, log));
    // The id read from the unit meets the same rules as one given; the backup is named after it.
    runs.back()->host.on_read_first = [&o, &backups, &ports, &unit_of, i,
                                       several](const std::vector<EepromBytesRead>& read) {
      return PlanAfterRead(o, unit_of(i), read, ports[i], several ? std::to_string(i + 1) : "",
                           backups.empty() ? nullptr : &backups[i]);
    };
  }
  // One loop ticks every port's session every 50 ms; a stop signal wakes it at once.
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  for (;;) {
    bool all_ended = true;
    for (auto& run : runs) all_ended = run->session.Tick() && all_ended;
    if (all_ended) break;
    next += std::chrono::milliseconds(50);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    if (left.count() > 0) WaitUnlessStopped(static_cast<int>(left.count()));
  }

  int status = kExitOk;
  for (size_t i = 0; i < runs.size(); ++i) {
    PortRun& run = *runs[i];
    run.host.Finish();
    const SessionReport& report = run.session.report();
    // The reasons on stderr, behind the port they concern when there are several.
    for (const std::string& reason : report.reasons) {
      const std::string line =
          "kelvo-flash: " + (several ? "[" + Printable(ports[i]) + "] " : "") + reason + "\n";
      std::fputs(line.c_str(), stderr);
    }
    RunRecord r = SessionRecord(o, kind, ports[i], unit_of(i),
                                backups.empty() ? nullptr : &backups[i], inputs, report);
    if (!r.recovery.empty()) {
      std::fputs(("kelvo-flash: " + (several ? "[" + Printable(ports[i]) + "] " : "") +
                  Printable(r.recovery) + "\n")
                     .c_str(),
                 stderr);
    }
    if (const std::string slow = SlowReplyNote(r.reply_ms); !slow.empty()) {
      WriteOnStderr("kelvo-flash: " + (several ? "[" + Printable(ports[i]) + "] " : "") + slow +
                    "\n");
    }
    WriteRecord(o, r, WriteOnStderr, true, &units);
    status = WorseExit(status, r.exit);
  }
  if (several) {
    std::printf("\n%-24s %-8s %8s\n", "PORT", "RESULT", "SECONDS");
    for (auto& run : runs) {
      const SessionReport& report = run->session.report();
      const char* result = ResultWord(report.result);
      std::printf("%-24s %-8s %8.1f\n", Printable(run->session.request().port).c_str(), result,
                  std::chrono::duration<double>(report.ended - report.started).count());
    }
    std::fflush(stdout);
  }
  // A stop while the records were written (a FIFO log nobody reads) ends the run as a stop.
  if (StopRequested() && status < 128) status = StoppedStatus();
  return status;
}

int RunRestore(const DeviceOptions& o, const std::string& unit_id) {
  InstallStopSignals();
  Notes notes = SaidNotes();
  if (o.log_file.empty()) {
    notes.Say(
        "restore: the log finds the unit's backup: give --log, or --config with a station "
        "file that names one");
    return kExitUsage;
  }
  UnitHistory units;
  if (const std::string why = units.Load(o.log_file); !why.empty()) {
    notes.Say(why);
    return kExitFailed;
  }
  std::string why;
  const Restorable* backup = units.Restore(unit_id, why);
  DeviceOptions restore = o;
  if (backup) static_cast<RunOptions&>(restore) = RestoreOptions(o, *backup);
  if (restore.ports.empty() && backup) {
    for (const StationSlot& slot : o.slots) {
      if (slot.name == backup->slot) restore.ports = {slot.port};
    }
    if (restore.ports.empty()) restore.ports = {backup->port};
  }
  if (!backup) {
    // Nothing to write back: kept as a refused restore, which reached no device.
    notes.Say(why + "; the device was not touched");
    RunRecord r = RefusedRecord(o, JobKind::Update, o.ports.empty() ? "" : o.ports[0], unit_id, why,
                                {}, true);
    WriteRecord(o, r, WriteOnStderr, !IsFifo(o.log_file), &units);
    return kExitFailed;
  }
  restore.unit_ids = {unit_id};
  notes.Say("restoring unit " + Printable(unit_id) + " on " + Printable(restore.ports[0]) +
            " from its backup of " + backup->ended + ": " + Printable(backup->flash.path) + ", " +
            Printable(backup->eeprom.path));
  return RunDeviceJob(restore, JobKind::Update);
}

}  // namespace kelvo::cli
