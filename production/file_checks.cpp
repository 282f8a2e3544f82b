#include "production/file_checks.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/printable.h"
#include "base/sha256.h"
#include "base/system_error.h"
#include "hex/hex_file.h"
#include "jobs/job_log.h"
#include "jobs/jobs.h"
#include "production/read_input.h"
#include "production/record.h"
#include "production/stop.h"
#include "production/system.h"

namespace kelvo::production {

namespace {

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
// device).
}  // namespace

bool PrepareInputs(const RunOptions& o, CheckedInputs& inputs, Faults& faults) {
  auto image = std::make_unique<uint8_t[]>(FlashSize);
  const struct {
    const std::string& path;
    uint32_t capacity;
    std::vector<uint8_t>& text;
    const std::string& pinned_sha256;
    const char* pin_option;
  } files[] = {{o.flash, FlashSize, inputs.flash_text, o.flash_sha256, "--flash-sha256"},
               {o.eeprom, EepromSize, inputs.eeprom_text, o.eeprom_sha256, "--eeprom-sha256"}};
  bool refused = false;  // beyond warnings
  bool warned = false;
  const auto refuse = [&](Fault fault) {
    faults.Add(std::move(fault));
    refused = true;
  };
  for (const auto& f : files) {
    const std::string name = Printable(f.path);
    const int err = ReadInput(f.path, kMaxInputBytes, f.text);
    if (err == EINTR) {
      faults.Add(MakeFault(FaultKind::Stopped, f.path, "stopped while " + name + " was read"));
      return false;
    }
    if (err == EFBIG) {
      refuse(MakeFault(FaultKind::Input, f.path,
                       name + ": larger than any HEX file for this instrument"));
      continue;
    }
    if (err != 0) {
      refuse(SystemFault(FaultKind::Input, f.path, name, err));
      continue;
    }
    // The wrong firmware on a line is a recall: a pinned digest is checked before anything else.
    if (!f.pinned_sha256.empty()) {
      const std::string sha = Sha256Hex(f.text.data(), f.text.size());
      if (sha != f.pinned_sha256) {
        // A restore's pins are its backup's digests as recorded: the file changed since.
        refuse(MakeFault(FaultKind::Input, f.path,
                         name + ": SHA-256 is " + sha + ", not the " +
                             (o.restore_of.empty() ? std::string(f.pin_option) + " given ("
                                                   : std::string("backup's record's (")) +
                             f.pinned_sha256 + "); refused"));
        continue;
      }
    }
    uint32_t size = f.capacity;
    HexLoadInfo info;
    const HexResult r = ReadHexBytes(size, f.text.data(), f.text.size(), image.get(), &info);
    // A warning refuses the file unless --force lets it through.
    const auto warn = [&](const std::string& text) {
      Fault doubt =
          MakeFault(FaultKind::Input, f.path, text + (o.force ? " (going on: --force)" : ""));
      doubt.warning = o.force;
      faults.Add(std::move(doubt));
      warned = true;
    };
    if (r != HexResult::Ok) warn(name + ":" + std::to_string(info.line) + ": " + ResultWords(r));
    if (!info.loaded_data) {
      refuse(MakeFault(FaultKind::Input, f.path,
                       name + ": holds no data (an empty file, or not Intel HEX); refused"));
      continue;
    }
    if (r != HexResult::Ok) continue;  // the rest of the file was not read
    for (const std::string& doubt : Doubts(info, &f.text == &inputs.eeprom_text, o.all_eeprom)) {
      warn(name + ":" + doubt);
    }
  }
  if (refused || (warned && !o.force)) {
    if (!refused) {
      faults.Add(
          MakeFault(FaultKind::Input, "", "fix the file, or give --force to go on all the same"));
    }
    return false;
  }
  inputs.forced_warning = warned;
  return true;
}

// Checks both output files of a read-out before the first command, so that a mistyped folder
// does not cost a whole read-out. Returns false after saying why.
bool CheckOutputs(const RunOptions& o, FileTarget& flash, FileTarget& eeprom, Faults& faults) {
  bool ok = true;
  for (auto [path, target] : {std::pair{&o.flash, &flash}, std::pair{&o.eeprom, &eeprom}}) {
    if (*path == "-") {
      // A read-out is two files; standard output cannot stand for either.
      faults.Add(MakeFault(FaultKind::Output, *path,
                           "cannot write to standard output ('-'): give a file name (or "
                           "/dev/stdout)"));
      ok = false;
      continue;
    }
    if (IsStream(*path, stderr)) {
      faults.Add(MakeFault(
          FaultKind::Output, *path,
          "cannot write " + Printable(*path) + ": it is standard error, where the messages go"));
      ok = false;
      continue;
    }
    int err = 0;
    if (CheckFileTarget(*path, TargetUse::Save, target, &err) != SaveResult::Ok) {
      faults.Add(SystemFault(FaultKind::Output, *path, "cannot write " + Printable(*path), err));
      ok = false;
    }
  }
  if (ok && SameFileTarget(flash, eeprom)) {
    faults.Add(MakeFault(FaultKind::Output, o.flash,
                         "--flash and --eeprom name the same file: " + Printable(o.flash)));
    ok = false;
  }
  return ok;
}

// Checks the log before the first command, under the same rules as the HEX outputs (a terminal
// may take it), and that it is none of the run's HEX files: appending a record to the firmware
// would corrupt it. Returns false after saying why.
bool CheckLog(const RunOptions& o, JobKind kind, const FileTarget* outputs, Faults& faults) {
  FileTarget log;
  int err = 0;
  if (CheckFileTarget(o.log_file, TargetUse::Append, &log, &err) != SaveResult::Ok) {
    faults.Add(SystemFault(FaultKind::Output, o.log_file,
                           "cannot append to the log " + Printable(o.log_file), err));
    return false;
  }
  const std::string* files[] = {&o.flash, &o.eeprom};
  for (int i = 0; i < 2; ++i) {
    // Outputs may not exist yet: compared as save targets; inputs as the files they are.
    const bool same = kind == JobKind::Readout ? SameFileTarget(log, outputs[i])
                                               : SameDevice(o.log_file, *files[i]);
    if (same) {
      faults.Add(MakeFault(FaultKind::Output, o.log_file,
                           "the log " + Printable(o.log_file) + " is the " +
                               (i == 0 ? "--flash" : "--eeprom") + " file"));
      return false;
    }
  }
  // Appended to, the station file would fail the next run.
  if (!o.config.empty() && SameDevice(o.log_file, o.config)) {
    faults.Add(MakeFault(FaultKind::Output, o.log_file,
                         "the log " + Printable(o.log_file) + " is the station file"));
    return false;
  }
  return true;
}

bool CheckStationOutputs(const RunOptions& o, Faults& faults) {
  if (!o.log_file.empty() && IsFifo(o.log_file)) {
    faults.Add(MakeFault(FaultKind::Output, o.log_file,
                         "the log " + Printable(o.log_file) +
                             " is a FIFO: a station's records file is a regular file"));
    return false;
  }
  std::vector<std::pair<std::string, std::string>> folders;  // what goes there, the folder
  if (!o.log_file.empty()) {
    const std::string parent = std::filesystem::path(o.log_file).parent_path().string();
    folders.emplace_back("the log", parent.empty() ? "." : parent);
  }
  if (!o.backup_dir.empty()) folders.emplace_back("the backups", o.backup_dir);
  for (const auto& [what, folder] : folders) {
    if (const std::string risky = FolderOthersMayChange(folder); !risky.empty()) {
      faults.Add(MakeFault(FaultKind::Output, risky,
                           what + " would go below " + Printable(risky) +
                               ", which another user may change (a link swapped in there would "
                               "redirect them): give a folder only this user and root may write"));
      return false;
    }
  }
  return true;
}

namespace {

// A name's part made of letters, digits, '-' and '_' only: a slot, a port or a unit id may hold
// anything, a file name may not.
std::string NamePart(const std::string& text) {
  std::string part;
  for (char c : text) {
    part += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  }
  return part.substr(0, 64);
}

}  // namespace

BackupFiles BackupNames(const std::string& dir, const std::string& slot, const std::string& port,
                        const std::string& unit_id) {
  const auto now = std::chrono::system_clock::now();
  std::string stamp = UtcMillis(now);  // 2026-12-16T10:15:00.123Z
  stamp.erase(
      std::remove_if(stamp.begin(), stamp.end(), [](char c) { return c == '-' || c == ':'; }),
      stamp.end());
  std::string base = dir + "/" + stamp;
  for (const std::string& part : {slot, port.substr(port.find_last_of("/\\") + 1), unit_id}) {
    if (!part.empty()) base += "-" + NamePart(part);
  }
  return {base + "-flash.hex", base + "-eeprom.hex"};
}

bool CheckBackup(const BackupFiles& files, Faults& faults) {
  for (const std::string* path : {&files.flash, &files.eeprom}) {
    FileTarget target;
    int err = 0;
    if (CheckFileTarget(*path, TargetUse::Save, &target, &err) != SaveResult::Ok) {
      faults.Add(SystemFault(FaultKind::Output, *path,
                             "cannot write the backup " + Printable(*path), err));
      return false;
    }
    if (target.exists) {
      faults.Add(
          MakeFault(FaultKind::Output, *path,
                    "the backup " + Printable(*path) + " exists already; it is never replaced"));
      return false;
    }
  }
  return true;
}

}  // namespace kelvo::production
