#include "cli/device_job.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "base/printable.h"
#include "base/system_error.h"
#include "cli/console_host.h"
#include "cli/read_input.h"
#include "cli/run_record.h"
#include "cli/signals.h"
#include "cli/system.h"
#include "files/safe_save.h"
#include "hex/hex_file.h"
#include "jobs/jobs.h"
#include "jobs/programmer.h"
#include "link/port_list.h"

namespace kelvo::cli {

int StoppedStatus() {
  return 128 + StopSignal();
}

namespace {

using Clock = std::chrono::steady_clock;

// Reasons said on stderr before any device is touched; the records carry them too.
struct Notes {
  std::vector<std::string> lines;
  void Say(const std::string& text) {
    std::fputs(("kelvo-flash: " + text + "\n").c_str(), stderr);
    lines.push_back(text);
  }
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "; ") + line;
  return text;
}

std::string_view Trimmed(HexResult r) {
  std::string_view t = HexResultText(r);
  t.remove_prefix(1);
  t.remove_suffix(2);
  return t;
}

// What a loaded file holds beside its result that would send other bytes than its author meant;
// each is a warning, refused unless --force.
std::vector<std::string> Doubts(const HexLoadInfo& info, bool eeprom, bool all_eeprom) {
  std::vector<std::string> doubts;
  if (!info.saw_end) doubts.push_back(" no end-of-file record: the file may be cut short");
  if (info.stray_line) {
    doubts.push_back(std::to_string(info.stray_line) +
                     ": a line that is no record, before the end-of-file record");
  }
  if (info.after_end_line) {
    doubts.push_back(std::to_string(info.after_end_line) +
                     ": records after the end-of-file record (two files joined?) are not loaded");
  }
  if (info.overlap_line) {
    doubts.push_back(std::to_string(info.overlap_line) +
                     ": a record overwrites bytes of an earlier one with other values");
  }
  if (eeprom && !all_eeprom) {
    std::string missing;
    for (const EepromField& f : PartialEepromFields) {
      for (uint32_t at = f.address; at < f.address + f.length; ++at) {
        if (info.Loaded(at)) continue;
        char address[16];
        std::snprintf(address, sizeof address, "%s0x%03X", missing.empty() ? "" : ", ", at);
        missing += address;
      }
    }
    if (!missing.empty()) {
      doubts.push_back(" no data for EEPROM bytes " + missing +
                       ", which an update writes: they would become 0xFF");
    }
  }
  return doubts;
}

// Reads both files of an update once and checks them before the device is touched; the job
// then sends exactly these bytes. The window refuses nothing; the command line refuses errors,
// warnings (unless --force) and files that hold no data record (always: they would erase the
// device). Returns the exit status to end with, or -1 to go on.
int PrepareInputs(const DeviceOptions& o, ConsoleInputs& inputs, bool& forced_warning,
                  Notes& notes) {
  auto image = std::make_unique<uint8_t[]>(FlashSize);
  const struct {
    const std::string& path;
    uint32_t capacity;
    std::vector<uint8_t>& text;
    const std::string& pinned_sha256;
    const char* pin_option;
  } files[] = {{o.flash, FlashSize, inputs.flash_text, o.flash_sha256, "--flash-sha256"},
               {o.eeprom, EepromSize, inputs.eeprom_text, o.eeprom_sha256, "--eeprom-sha256"}};
  bool refused = false;
  bool warned = false;
  for (const auto& f : files) {
    const std::string name = Printable(f.path);
    const int err = ReadInput(f.path, kMaxInputBytes, f.text);
    if (err == EINTR) return StoppedStatus();
    if (err != 0) {
      notes.Say(
          name + ": " +
          (err == EFBIG ? "larger than any HEX file for this instrument" : FileErrorText(err)));
      refused = true;
      continue;
    }
    // The wrong firmware on a line is a recall: a pinned digest is checked before anything else.
    if (!f.pinned_sha256.empty()) {
      const std::string sha = Sha256Hex(f.text.data(), f.text.size());
      if (sha != f.pinned_sha256) {
        notes.Say(name + ": SHA-256 is " + sha + ", not the " + f.pin_option + " given (" +
                  f.pinned_sha256 + "); refused");
        refused = true;
        continue;
      }
    }
    uint32_t size = f.capacity;
    HexLoadInfo info;
    const HexResult r = ReadHexBytes(size, f.text.data(), f.text.size(), image.get(), &info);
    const std::string going_on = o.force ? " (going on: --force)" : "";
    if (r != HexResult::Ok) {
      notes.Say(name + ":" + std::to_string(info.line) + ": " + std::string(Trimmed(r)) + going_on);
      warned = true;
    }
    if (!info.loaded_data) {
      notes.Say(name + ": holds no data (an empty file, or not Intel HEX); refused");
      refused = true;
      continue;
    }
    if (r != HexResult::Ok) continue;  // the rest of the file was not read
    for (const std::string& doubt : Doubts(info, &f.text == &inputs.eeprom_text, o.all_eeprom)) {
      notes.Say(name + ":" + doubt + going_on);
      warned = true;
    }
  }
  if (refused || (warned && !o.force)) {
    if (!refused) notes.Say("fix the file, or give --force to go on all the same");
    return kExitFailed;
  }
  forced_warning = warned;
  return -1;
}

// Checks both output files of a read-out before the first command, so that a mistyped folder
// does not cost a whole read-out. Returns false after saying why.
bool CheckOutputs(const DeviceOptions& o, FileTarget& flash, FileTarget& eeprom, Notes& notes) {
  bool ok = true;
  for (auto [path, target] : {std::pair{&o.flash, &flash}, std::pair{&o.eeprom, &eeprom}}) {
    if (*path == "-") {
      // A read-out is two files; standard output cannot stand for either.
      notes.Say("cannot write to standard output ('-'): give a file name (or /dev/stdout)");
      ok = false;
      continue;
    }
    int err = 0;
    if (CheckFileTarget(*path, TargetUse::Save, target, &err) != SaveResult::Ok) {
      notes.Say("cannot write " + Printable(*path) + ": " + FileErrorText(err));
      ok = false;
    }
  }
  if (ok && SameFileTarget(flash, eeprom)) {
    notes.Say("--flash and --eeprom name the same file: " + Printable(o.flash));
    ok = false;
  }
  return ok;
}

// Checks the log before the first command, under the same rules as the HEX outputs (a terminal
// may take it), and that it is none of the run's HEX files: appending a record to the firmware
// would corrupt it. Returns false after saying why.
bool CheckLog(const DeviceOptions& o, JobKind kind, const FileTarget* outputs, Notes& notes) {
  FileTarget log;
  int err = 0;
  if (CheckFileTarget(o.log_file, TargetUse::Append, &log, &err) != SaveResult::Ok) {
    notes.Say("cannot append to the log " + Printable(o.log_file) + ": " + FileErrorText(err));
    return false;
  }
  const std::string* files[] = {&o.flash, &o.eeprom};
  for (int i = 0; i < 2; ++i) {
    // Outputs may not exist yet: compared as save targets; inputs as the files they are.
    const bool same = kind == JobKind::Readout ? SameFileTarget(log, outputs[i])
                                               : SameDevice(o.log_file, *files[i]);
    if (same) {
      notes.Say("the log " + Printable(o.log_file) + " is the " +
                (i == 0 ? "--flash" : "--eeprom") + " file");
      return false;
    }
  }
  return true;
}

// The ports to run on: "usb:SERIAL" and "usb:VID:PID[:N]" name an adapter, whatever path it
// got when it was plugged in; a path stands for itself. The same port twice (also once by a path
// and once through a link or a selector) is refused: the second run would find it held by the
// first. Returns false after saying why.
bool ResolvePorts(const std::vector<std::string>& given, std::vector<std::string>& ports,
                  Notes& notes) {
  const std::vector<PortInfo> present = ListSerialPorts();
  bool ok = true;
  for (const std::string& port : given) {
    std::string error;
    const std::string path = ResolvePortName(port, present, &error);
    if (path.empty()) {
      notes.Say(error);
      ok = false;
      continue;
    }
    ports.push_back(path);
  }
  for (size_t i = 0; ok && i < ports.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (SameDevice(ports[i], ports[j])) {
        notes.Say("the same port is given twice: " + Printable(given[j]) + " and " +
                  Printable(given[i]));
        ok = false;
        break;
      }
    }
  }
  return ok;
}

// The pair of files a backup before an update goes to: new, dated, named after the port.
struct BackupFiles {
  std::string flash;
  std::string eeprom;
};

// One pair for each port, all with one time stamp; ports whose names end alike get a number.
std::vector<BackupFiles> BackupNames(const std::string& dir,
                                     const std::vector<std::string>& ports) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::vector<BackupFiles> files;
  std::vector<std::string> used;
  for (const std::string& port : ports) {
    std::string name = port.substr(port.find_last_of("/\\") + 1);
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    }
    std::string unique = name;
    for (int n = 2; std::find(used.begin(), used.end(), unique) != used.end(); ++n) {
      unique = name + "-" + std::to_string(n);
    }
    used.push_back(unique);
    const std::string base = dir + "/" + stamp + "-" + unique;
    files.push_back({base + "-flash.hex", base + "-eeprom.hex"});
  }
  return files;
}

// Checks that a backup can be saved before the update starts: new files in a writable folder.
bool CheckBackup(const BackupFiles& files, Notes& notes) {
  for (const std::string* path : {&files.flash, &files.eeprom}) {
    FileTarget target;
    int err = 0;
    if (CheckFileTarget(*path, TargetUse::Save, &target, &err) != SaveResult::Ok) {
      notes.Say("cannot write the backup " + Printable(*path) + ": " + FileErrorText(err));
      return false;
    }
    if (target.exists) {
      notes.Say("the backup " + Printable(*path) + " exists already; it is never replaced");
      return false;
    }
  }
  return true;
}

// One port's run: wait for the port (with --wait-s), connect, probe, back the device up (with
// --backup), run the job, and keep what a report needs. Ticked every 50 ms beside the runs of
// the other ports.
class DeviceRun {
 public:
  DeviceRun(const DeviceOptions& o, std::string port, ConsoleInputs inputs, bool several)
      : o_(o),
        port_(std::move(port)),
        several_(several),
        backing_up_(!inputs.backup_flash_path.empty()),
        host_(std::move(inputs), Style(o.progress), port_, several),
        programmer_(host_, host_, o.timeout_ms),
        start_(Clock::now()) {
    AttachStop(programmer_.port());
    if (o_.wait_for_port && !DeviceExists(port_)) {
      Tell("waiting for " + port_ + " to appear");
      state_ = State::WaitingForPort;
    }
  }

  // One tick; true once the run has ended.
  bool Tick() {
    Controller& c = programmer_.controller();
    switch (state_) {
      case State::WaitingForPort:
        if (StopRequested()) return End(StoppedStatus(), "stopped");
        if (DeviceExists(port_) || TimedOut()) state_ = State::Connecting;
        return false;
      case State::Connecting: {
        PortError error;
        if (!c.OnConnect(port_, &error)) {
          Say("cannot open " + port_ + ": " + DescribePortError(error));
          return End(kExitFailed, "failed");
        }
        state_ = State::Probing;
        probe_start_ = Clock::now();
        return false;
      }
      case State::Probing:
        c.OnTimer();
        if (c.state() == ConnState::Connected) return StartJob();
        if (StopRequested()) {
          c.OnStop();
          return End(StoppedStatus(), "stopped");
        }
        if (programmer_.port().HungUp()) {
          c.OnStop();
          Say(port_ + ": device disconnected");
          return End(kExitFailed, "failed");
        }
        if (o_.wait_s > 0 &&
            Clock::now() - probe_start_ > std::chrono::duration<double>(o_.wait_s)) {
          char wait[32];
          std::snprintf(wait, sizeof wait, "%g", o_.wait_s);
          // Nobody stopped it: the device did not answer, and the log line says so.
          c.Disconnect();
          host_.AppendLog(std::string("no answer within ") + wait + " s\r\n");
          Say(std::string("no answer from the bootloader within ") + wait +
              " s (is the instrument switched on?)");
          return End(kExitFailed, "failed");
        }
        return false;
      case State::Running:
        // The job ends by itself; a stop ends it at the next command (or wakes the transfer it
        // waits in), and the ticks go on until the ended thread is reaped.
        c.OnTimer();
        if (c.state() == ConnState::JobRunning) return false;
        if (StopRequested()) {
          c.OnStop();
          return End(StoppedStatus(), "stopped");
        }
        if (!host_.saw_failure() && backing_up_) {
          // The backup is saved: the update itself follows over the same link.
          backing_up_ = false;
          host_.EndBackup();
          return StartJob();
        }
        c.ClosePort();
        host_.Finish();
        for (const std::string& reason : host_.reasons()) Say(reason);
        if (host_.saw_failure()) {
          if (host_.reasons().empty()) Say("the job failed; see the log above");
          if (backing_up_) Say("the backup failed: nothing was written to the device");
          return End(kExitFailed, "failed");
        }
        return End(host_.saw_warning() ? kExitWarning : kExitOk, "ok");
      case State::Done:
        return true;
    }
    return true;
  }

  int status() const { return status_; }
  const std::string& port() const { return port_; }
  const std::string& result() const { return result_; }
  double seconds() const { return seconds_; }
  ConsoleHost& host() { return host_; }
  // What this run said on stderr as the reasons it failed, in order.
  const std::vector<std::string>& reasons() const { return reasons_; }
  // The phase a run ended in that did not end Ok: the first such phase of the job, or the
  // connection when the job never started; empty for a run that went well.
  std::string failed_phase() const {
    if (std::string phase = host_.failed_phase(); !phase.empty()) return phase;
    if (status_ != kExitOk && status_ != kExitWarning) {
      return host_.phases().empty() && host_.last_phase().empty() ? "Connecting"
                                                                  : host_.last_phase();
    }
    return {};
  }

 private:
  enum class State { WaitingForPort, Connecting, Probing, Running, Done };

  static ProgressStyle Style(const std::string& name) {
    if (name == "json") return ProgressStyle::Json;
    if (name == "none") return ProgressStyle::None;
    if (name == "bar") return ProgressStyle::Bar;
    return ProgressStyle::Auto;
  }
  bool TimedOut() const {
    return o_.wait_s > 0 && Clock::now() - start_ > std::chrono::duration<double>(o_.wait_s);
  }
  bool StartJob() {
    Controller& c = programmer_.controller();
    c.OnGo();
    if (c.state() != ConnState::JobRunning) {
      c.ClosePort();
      Say("cannot start the job thread");
      return End(kExitFailed, "failed");
    }
    state_ = State::Running;
    return false;
  }
  // A line on stderr; with several ports, behind the port it concerns.
  // One write a line: other ports' job threads write progress records on stderr meanwhile.
  void Tell(const std::string& text) const {
    const std::string line =
        "kelvo-flash: " + (several_ ? "[" + port_ + "] " : std::string()) + text + "\n";
    std::fputs(line.c_str(), stderr);
  }
  // A reason the run failed: on stderr, and in the record.
  void Say(const std::string& text) {
    Tell(text);
    reasons_.push_back(text);
  }
  bool End(int status, const char* result) {
    host_.Finish();
    status_ = status;
    result_ = result;
    seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
    state_ = State::Done;
    return true;
  }

  const DeviceOptions& o_;
  std::string port_;
  bool several_;
  bool backing_up_;
  ConsoleHost host_;
  Programmer programmer_;
  State state_ = State::Connecting;
  Clock::time_point start_;
  Clock::time_point probe_start_;
  int status_ = kExitFailed;
  std::string result_ = "failed";
  double seconds_ = 0;
  std::vector<std::string> reasons_;
};

const char* ModeName(JobKind kind) {
  switch (kind) {
    case JobKind::Update:
      return "update";
    case JobKind::Readout:
      return "read-out";
    case JobKind::Verify:
      break;
  }
  return "verify";
}

// The record of a run (or of a refusal before any run) for --progress json and --log.
RunRecord MakeRecord(const DeviceOptions& o, JobKind kind, const std::string& port,
                     const ConsoleInputs& inputs) {
  RunRecord r;
  r.mode = ModeName(kind);
  r.eeprom = o.all_eeprom ? "whole" : "partial";
  r.only_changed = o.only_changed;
  r.unit_id = o.unit_id;
  r.port = port;
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(port, ec).string();
  for (const PortInfo& p : ListSerialPorts()) {
    if (p.path == real || p.path == port) {
      r.by_id = p.by_id;
      r.usb_serial = p.serial;
    }
  }
  const bool outputs = kind == JobKind::Readout;
  r.files = {
      {"flash", o.flash,
       outputs ? std::string() : Sha256Hex(inputs.flash_text.data(), inputs.flash_text.size())},
      {"eeprom", o.eeprom,
       outputs ? std::string() : Sha256Hex(inputs.eeprom_text.data(), inputs.eeprom_text.size())}};
  return r;
}

// Writes the result record (--progress json) and the log line (--log) of one record. False
// when the log could not take it: the record is then on stderr, with the reason.
bool Report(const DeviceOptions& o, const RunRecord& r, bool to_log = true) {
  if (o.progress == "json") std::fputs((ResultJson(r) + "\n").c_str(), stderr);
  if (o.log_file.empty() || !to_log) return true;
  const std::string line = LogJson(r) + "\n";
  const int err = AppendToFile(o.log_file, line, [] { return StopRequested(); });
  if (err == 0) return true;
  const std::string why = "kelvo-flash: cannot append to the log " + Printable(o.log_file) + ": " +
                          std::strerror(err) + "; the record follows\n";
  std::fputs((why + line).c_str(), stderr);
  return false;
}

}  // namespace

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
  ConsoleInputs inputs;
  inputs.kind = kind;
  inputs.only_changed = o.only_changed;
  inputs.rewrite_all_eeprom = o.all_eeprom;
  inputs.flash_path = o.flash;
  inputs.eeprom_path = o.eeprom;
  Notes notes;
  bool forced_warning = false;
  FileTarget outputs[2];
  std::vector<std::string> ports;
  std::vector<BackupFiles> backups;
  int refused = ResolvePorts(o.ports, ports, notes) ? -1 : kExitFailed;
  if (refused < 0) {
    if (kind == JobKind::Readout) {
      if (!CheckOutputs(o, outputs[0], outputs[1], notes)) refused = kExitFailed;
    } else {
      refused = PrepareInputs(o, inputs, forced_warning, notes);
    }
  }
  bool log_ok = true;
  if (refused < 0 && !o.log_file.empty()) log_ok = CheckLog(o, kind, outputs, notes);
  if (refused < 0 && log_ok && !o.backup_dir.empty()) {
    backups = BackupNames(o.backup_dir, ports);
    for (const BackupFiles& files : backups) {
      if (!CheckBackup(files, notes)) refused = kExitFailed;
    }
  }
  if (!log_ok) refused = kExitFailed;
  if (refused >= 0) {
    if (refused == kExitFailed) notes.Say("the device was not touched");
    // One record per port: by its path where every name was resolved, else as it was given.
    for (const std::string& port : ports.size() == o.ports.size() ? ports : o.ports) {
      RunRecord r = MakeRecord(o, kind, port, inputs);
      r.result = refused == kExitFailed ? "refused" : "stopped";
      r.exit = refused;
      r.reason = Joined(notes.lines);
      Report(o, r, log_ok);
    }
    return refused;
  }

  const bool several = ports.size() > 1;
  std::vector<std::unique_ptr<DeviceRun>> runs;
  for (size_t i = 0; i < ports.size(); ++i) {
    ConsoleInputs port_inputs = inputs;
    if (!backups.empty()) {
      port_inputs.backup_flash_path = backups[i].flash;
      port_inputs.backup_eeprom_path = backups[i].eeprom;
    }
    runs.push_back(std::make_unique<DeviceRun>(o, ports[i], std::move(port_inputs), several));
  }
  // One loop ticks every port's controller every 50 ms; a stop signal wakes it at once.
  auto next = Clock::now();
  for (;;) {
    bool all_ended = true;
    for (auto& run : runs) all_ended = run->Tick() && all_ended;
    if (all_ended) break;
    next += std::chrono::milliseconds(50);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    if (left.count() > 0) WaitUnlessStopped(static_cast<int>(left.count()));
  }

  int status = kExitOk;
  for (size_t i = 0; i < runs.size(); ++i) {
    DeviceRun& run = *runs[i];
    RunRecord r = MakeRecord(o, kind, run.port(), inputs);
    if (kind == JobKind::Readout) {
      r.files[0].sha256 = run.host().saved_sha256(Memory::Flash);
      r.files[1].sha256 = run.host().saved_sha256(Memory::Eeprom);
    }
    if (!backups.empty()) {
      r.files.push_back(
          {"backup-flash", backups[i].flash, run.host().backup_sha256(Memory::Flash)});
      r.files.push_back(
          {"backup-eeprom", backups[i].eeprom, run.host().backup_sha256(Memory::Eeprom)});
    }
    r.phases = run.host().phases();
    r.phase = run.failed_phase();
    if (r.phase.empty()) r.phase = run.host().last_phase();
    r.reason = Joined(run.reasons());
    // An update that ended before its writing began wrote no page.
    r.pages_written = kind == JobKind::Update ? std::max(0, run.host().pages_written()) : -1;
    r.result = run.result();
    r.exit = run.status() == kExitOk && forced_warning ? kExitWarning : run.status();
    r.seconds = run.seconds();
    // A record that could not be kept makes an otherwise good run's status 4: a line that
    // trusts its records must not count it as done.
    if (!Report(o, r) && (r.exit == kExitOk || r.exit == kExitWarning)) {
      r.exit = kExitRecordLost;
    }
    status = WorseExit(status, r.exit);
  }
  if (several) {
    std::printf("\n%-24s %-8s %8s\n", "PORT", "RESULT", "SECONDS");
    for (auto& run : runs) {
      std::printf("%-24s %-8s %8.1f\n", run->port().c_str(), run->result().c_str(), run->seconds());
    }
    std::fflush(stdout);
  }
  // A stop while the records were written (a FIFO log nobody reads) ends the run as a stop.
  if (StopRequested() && status < 128) status = StoppedStatus();
  return status;
}

}  // namespace kelvo::cli
