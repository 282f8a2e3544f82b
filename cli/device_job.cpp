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

// Said after a refusal before any command, and kept in its record's reason.
constexpr char kUntouched[] = "the device was not touched";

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

void Say(const std::string& text) {
  WriteOnStderr("kelvo-flash: " + text + "\n");
}

Faults SaidFaults() {
  Faults faults;
  faults.out = Say;
  return faults;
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

namespace {

// One job on every port a command names: its checks, the sessions, and their records.
class PortsRun {
 public:
  PortsRun(const DeviceOptions& o, JobKind kind) : o_(o), kind_(kind), faults_(SaidFaults()) {}

  // Everything checked before any device is touched: the ports, the files, the log, the
  // backups and the unit ids. -1 to go on, else the exit status (refused runs are records too).
  int Check() {
    bool ok = ResolvePorts(o_.ports, ports_, faults_);
    if (ok) {
      ok = kind_ == JobKind::Readout ? CheckOutputs(o_, outputs_[0], outputs_[1], faults_)
                                     : PrepareInputs(o_, inputs_, faults_);
    }
    if (ok && !o_.log_file.empty()) ok = log_ok_ = CheckLog(o_, kind_, outputs_, faults_);
    if (ok && !o_.backup_dir.empty()) {
      for (size_t i = 0; i < ports_.size(); ++i) {
        // Ports named alike ("a/port", "b/port") stay apart by their place on the command line.
        backups_.push_back(BackupNames(o_.backup_dir, BackupSlot(i), ports_[i], UnitOf(i)));
        ok = CheckBackup(backups_.back(), faults_) && ok;
      }
    }
    for (size_t i = 0; ok && kind_ != JobKind::Readout && i < ports_.size(); ++i) {
      ok = CheckUnitId(o_, UnitOf(i), faults_);
      for (size_t j = 0; ok && j < i; ++j) {
        // One unit id on two units: two units would carry the same serial number.
        if (!UnitOf(i).empty() && UnitOf(i) == UnitOf(j)) {
          faults_.Add(MakeFault(FaultKind::Unit, UnitOf(i),
                                "--unit-id " + Printable(UnitOf(i)) + " is given for two ports (" +
                                    Printable(ports_[j]) + " and " + Printable(ports_[i]) +
                                    "): one unit, one id"));
          ok = false;
        }
      }
    }
    // The log's units: each record says which attempt it is for its unit, and the one before
    // it. Unreadable: no links, as for a new log; a FIFO log is read by someone else, never by
    // us.
    if (!o_.log_file.empty() && log_ok_ && !IsFifo(o_.log_file)) units_.Load(o_.log_file);
    if (ok) return -1;
    const int status = faults_.ExitStatus();
    Refused(status);
    return status;
  }

  // Runs the job on every port at once, one loop ticking every session every 50 ms (a stop
  // signal wakes it at once), then says and records how each ended. Returns the exit status.
  int Run() {
    const bool several = ports_.size() > 1;
    // A read-out's file on standard output (/dev/stdout into a pipe) keeps it for the HEX text.
    FILE* log =
        kind_ == JobKind::Readout && (IsStream(o_.flash, stdout) || IsStream(o_.eeprom, stdout))
            ? stderr
            : stdout;
    for (size_t i = 0; i < ports_.size(); ++i) {
      DeviceRequest request = MakeRequest(o_, kind_, ports_[i], UnitOf(i), inputs_, Backup(i));
      runs_.push_back(std::make_unique<PortRun>(std::move(request), o_, several, log));
      // The id read from the unit meets the same rules as one given; the backup is named
      // after it.
      runs_.back()->host.on_read_first = [this, i](const std::vector<EepromBytesRead>& read) {
        return PlanAfterRead(o_, UnitOf(i), read, ports_[i], BackupSlot(i), Backup(i));
      };
    }
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    for (;;) {
      bool all_ended = true;
      for (auto& run : runs_) all_ended = run->session.Tick() && all_ended;
      if (all_ended) break;
      next += std::chrono::milliseconds(50);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      if (left.count() > 0) WaitUnlessStopped(static_cast<int>(left.count()));
    }
    int status = kExitOk;
    for (size_t i = 0; i < runs_.size(); ++i) status = WorseExit(status, Ended(i));
    if (several) Table();
    // A stop while the records were written (a FIFO log nobody reads) ends the run as a stop.
    if (StopRequested() && status < 128) status = StoppedStatus();
    return status;
  }

 private:
  std::string UnitOf(size_t i) const { return i < o_.unit_ids.size() ? o_.unit_ids[i] : ""; }
  std::string BackupSlot(size_t i) const { return ports_.size() > 1 ? std::to_string(i + 1) : ""; }
  BackupFiles* Backup(size_t i) { return backups_.empty() ? nullptr : &backups_[i]; }

  // One record per port for a run refused (or stopped) before any device was touched: by its
  // path where every name was resolved, else as it was given.
  void Refused(int status) {
    const bool stopped = status >= 128;
    std::string reason = faults_.Joined();
    if (!stopped) {
      Say(kUntouched);
      reason += std::string("; ") + kUntouched;
    }
    const std::vector<std::string>& named = ports_.size() == o_.ports.size() ? ports_ : o_.ports;
    for (size_t i = 0; i < named.size(); ++i) {
      RunRecord r = MakeRecord(o_, kind_, named[i], inputs_);
      r.unit_id = UnitOf(i);
      r.result = stopped ? SessionResult::Stopped : SessionResult::Refused;
      r.exit = status;
      r.reason = reason;
      WriteRecord(o_, r, WriteOnStderr, faults_, log_ok_, &units_);
    }
  }

  // How port i's session ended, on stderr (behind its port when there are several), and its
  // record; returns the record's exit status.
  int Ended(size_t i) {
    PortRun& run = *runs_[i];
    run.host.Finish();
    const SessionReport& report = run.session.report();
    const std::string behind =
        "kelvo-flash: " + (ports_.size() > 1 ? "[" + Printable(ports_[i]) + "] " : "");
    for (const std::string& reason : report.reasons) WriteOnStderr(behind + reason + "\n");
    RunRecord r = SessionRecord(o_, kind_, ports_[i], UnitOf(i), Backup(i), inputs_, report);
    if (!r.recovery.empty()) WriteOnStderr(behind + Printable(r.recovery) + "\n");
    if (const std::string slow = SlowReplyNote(r.reply_ms); !slow.empty()) {
      WriteOnStderr(behind + slow + "\n");
    }
    WriteRecord(o_, r, WriteOnStderr, faults_, true, &units_);
    return r.exit;
  }

  // Several ports: how each ended, in a table on stdout.
  void Table() {
    std::printf("\n%-24s %-8s %8s\n", "PORT", "RESULT", "SECONDS");
    for (auto& run : runs_) {
      const SessionReport& report = run->session.report();
      std::printf("%-24s %-8s %8.1f\n", Printable(run->session.request().port).c_str(),
                  ResultWord(report.result),
                  std::chrono::duration<double>(report.ended - report.started).count());
    }
    std::fflush(stdout);
  }

  const DeviceOptions& o_;
  JobKind kind_;
  Faults faults_;
  CheckedInputs inputs_;
  FileTarget outputs_[2];
  std::vector<std::string> ports_;
  std::vector<BackupFiles> backups_;
  bool log_ok_ = true;
  UnitHistory units_;
  std::vector<std::unique_ptr<PortRun>> runs_;
};

}  // namespace

int RunDeviceJob(const DeviceOptions& o, JobKind kind) {
  // First of all, so that no wait, not even for a file, ignores a stop.
  InstallStopSignals();
  PortsRun run(o, kind);
  if (const int refused = run.Check(); refused >= 0) return refused;
  return run.Run();
}

int RunRestore(const DeviceOptions& o, const std::string& unit_id) {
  InstallStopSignals();
  if (o.log_file.empty()) {
    Say("restore: the log finds the unit's backup: give --log, or --config with a station file "
        "that names one");
    return kExitUsage;
  }
  UnitHistory units;
  if (const auto fault = units.Load(o.log_file)) {
    Say(fault->text);
    return ExitStatusOf(*fault);
  }
  Fault why;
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
    Say(why.text + "; " + kUntouched);
    RunRecord r = RefusedRecord(o, JobKind::Update, o.ports.empty() ? "" : o.ports[0], unit_id,
                                why.text, {}, true);
    Faults lost = SaidFaults();
    WriteRecord(o, r, WriteOnStderr, lost, !IsFifo(o.log_file), &units);
    return kExitFailed;
  }
  restore.unit_ids = {unit_id};
  Say("restoring unit " + Printable(unit_id) + " on " + Printable(restore.ports[0]) +
      " from its backup of " + backup->ended + ": " + Printable(backup->flash.path) + ", " +
      Printable(backup->eeprom.path));
  return RunDeviceJob(restore, JobKind::Update);
}

}  // namespace kelvo::cli
