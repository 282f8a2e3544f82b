#include "production/checks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/printable.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/system_error.h"
#include "hex/hex_file.h"
#include "jobs/job_log.h"
#include "jobs/jobs.h"
#include "link/port_list.h"
#include "production/read_input.h"
#include "production/stop.h"
#include "production/system.h"
#include "production/unit_id_pattern.h"

namespace kelvo::production {

void Notes::Say(const std::string& text) {
  if (out) out(text);
  lines.push_back(text);
}

std::string Notes::Joined() const {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "; ") + line;
  return text;
}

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
// device). Returns the exit status to end with, or -1 to go on.
}  // namespace

int PrepareInputs(const RunOptions& o, CheckedInputs& inputs, Notes& notes) {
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
        // A restore's pins are its backup's digests as recorded: the file changed since.
        notes.Say(name + ": SHA-256 is " + sha + ", not the " +
                  (o.restore_of.empty() ? std::string(f.pin_option) + " given ("
                                        : std::string("backup's record's (")) +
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
      notes.Say(name + ":" + std::to_string(info.line) + ": " + ResultWords(r) + going_on);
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
  inputs.forced_warning = warned;
  return -1;
}

// Checks both output files of a read-out before the first command, so that a mistyped folder
// does not cost a whole read-out. Returns false after saying why.
bool CheckOutputs(const RunOptions& o, FileTarget& flash, FileTarget& eeprom, Notes& notes) {
  bool ok = true;
  for (auto [path, target] : {std::pair{&o.flash, &flash}, std::pair{&o.eeprom, &eeprom}}) {
    if (*path == "-") {
      // A read-out is two files; standard output cannot stand for either.
      notes.Say("cannot write to standard output ('-'): give a file name (or /dev/stdout)");
      ok = false;
      continue;
    }
    if (IsStream(*path, stderr)) {
      notes.Say("cannot write " + Printable(*path) + ": it is standard error, where the " +
                "messages go");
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
bool CheckLog(const RunOptions& o, JobKind kind, const FileTarget* outputs, Notes& notes) {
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
  // Appended to, the station file would fail the next run.
  if (!o.config.empty() && SameDevice(o.log_file, o.config)) {
    notes.Say("the log " + Printable(o.log_file) + " is the station file");
    return false;
  }
  return true;
}

bool CheckStationOutputs(const RunOptions& o, Notes& notes) {
  if (!o.log_file.empty() && IsFifo(o.log_file)) {
    notes.Say("the log " + Printable(o.log_file) +
              " is a FIFO: a station's records file is a regular file");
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
      notes.Say(what + " would go below " + Printable(risky) +
                ", which another user may change (a link swapped in there would redirect " +
                "them): give a folder only this user and root may write");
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

uint32_t WireBytes(const RunOptions& o, const DeviceRequest& r) {
  std::vector<UnitBytes> unit_bytes;
  if (r.kind != JobKind::Readout) {
    for (const EepromPut& put : o.unit_bytes)
      unit_bytes.push_back({put.address, std::vector<uint8_t>(put.length)});
  }
  return JobWireBytes(r.kind, r.all_eeprom, unit_bytes) +
         (r.backup_flash_path.empty() ? 0 : JobWireBytes(JobKind::Readout, true));
}

DeviceRequest MakeRequest(const RunOptions& o, JobKind kind, const std::string& port,
                          const std::string& unit_id, const CheckedInputs& inputs,
                          const BackupFiles* backup) {
  DeviceRequest request;
  request.port = port;
  request.kind = kind;
  request.all_eeprom = o.all_eeprom;
  request.only_changed = o.only_changed;
  request.flash_path = o.flash;
  request.eeprom_path = o.eeprom;
  request.flash_text = inputs.flash_text;
  request.eeprom_text = inputs.eeprom_text;
  if (backup) {
    request.backup_flash_path = backup->flash;
    request.backup_eeprom_path = backup->eeprom;
  }
  if (o.unit_id_from.length > 0) {
    request.read_first = {o.unit_id_from};
  } else if (kind != JobKind::Readout) {
    for (const EepromPut& put : o.unit_bytes) {
      std::string why;
      if (auto bytes = MakeUnitBytes(put, unit_id, why)) request.unit_bytes.push_back(*bytes);
    }
  }
  request.wait_s = o.wait_s;
  request.wait_for_port = o.wait_for_port;
  request.silence_ms = o.timeout_ms;
  return request;
}

ReadFirstPlan PlanAfterRead(const RunOptions& o, const std::string& scanned,
                            const std::vector<EepromBytesRead>& read, const std::string& port,
                            const std::string& backup_slot, BackupFiles* backup) {
  ReadFirstPlan plan;
  const EepromField at = o.unit_id_from;
  const auto id =
      read.size() == 1 && read[0].address == at.address && read[0].bytes.size() == at.length
          ? UnitIdText(read[0].bytes.data(), read[0].bytes.size())
          : std::nullopt;
  if (!id) {
    char where[64];
    std::snprintf(where, sizeof where, "EEPROM 0x%03X, %u bytes", at.address, at.length);
    plan.refusal = std::string("the unit holds no unit id at ") + where;
    return plan;
  }
  if (!scanned.empty() && *id != scanned) {
    plan.refusal =
        "the unit holds unit id " + Printable(*id) + ", not " + Printable(scanned) + " as scanned";
    return plan;
  }
  plan.unit_id = *id;  // the record's, also when the rules refuse it
  if (std::string why = UnitIdRefusal(o, *id); !why.empty()) {
    plan.refusal = why;
    return plan;
  }
  for (const EepromPut& put : o.unit_bytes) {
    std::string why;
    auto bytes = MakeUnitBytes(put, *id, why);
    if (!bytes) {
      plan.refusal = why;
      return plan;
    }
    plan.unit_bytes.push_back(std::move(*bytes));
  }
  if (backup) {
    *backup = BackupNames(o.backup_dir, backup_slot, port, *id);
    Notes notes;
    if (!CheckBackup(*backup, notes)) {
      plan.refusal = notes.Joined();
      return plan;
    }
    plan.backup_flash_path = backup->flash;
    plan.backup_eeprom_path = backup->eeprom;
  }
  return plan;
}

namespace {

// Characters no unit id holds, whatever its pattern: blanks and controls, and the invisible
// format characters (soft hyphen, zero-width, joiners, bidirectional marks and controls, the
// byte-order mark).
bool NeverInAnId(uint32_t code) {
  return code <= 0x20 || (code >= 0x7F && code <= 0xA0) || code == 0xAD || code == 0x061C ||
         code == 0x180E || (code >= 0x2000 && code <= 0x200F) ||
         (code >= 0x2028 && code <= 0x202F) || (code >= 0x205F && code <= 0x206F) ||
         code == 0x3000 || code == 0xFEFF || (code >= 0xFFF9 && code <= 0xFFFB);
}

}  // namespace

std::string UnitIdFault(const std::string& unit_id, bool ascii_only) {
  // By characters, so that the position and the code are those a person sees: a look-alike
  // (a zero-width space, a bidirectional control, an accented letter) is named, not hidden.
  size_t position = 0;
  for (size_t i = 0; i < unit_id.size(); ++position) {
    const auto byte = static_cast<unsigned char>(unit_id[i]);
    uint32_t code = byte;
    size_t length = 1;
    bool utf8 = byte < 0x80;
    if (byte >= 0xC2 && byte < 0xF5) {
      length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
      code = byte & (0x7F >> length);
      utf8 = i + length <= unit_id.size();
      for (size_t k = 1; k < length && i + k < unit_id.size(); ++k) {
        const auto next = static_cast<unsigned char>(unit_id[i + k]);
        utf8 = utf8 && (next & 0xC0) == 0x80;
        code = code << 6 | (next & 0x3F);
      }
    }
    const bool taken = ascii_only ? byte >= 0x21 && byte <= 0x7E : utf8 && !NeverInAnId(code);
    if (taken) {
      i += length;
      continue;
    }
    char text[112];
    if (ascii_only) {
      std::snprintf(text, sizeof text,
                    "character %zu is U+%04X; a unit id is printable ASCII (0x21 to 0x7E)",
                    position + 1, code);
    } else if (!utf8) {
      std::snprintf(text, sizeof text, "character %zu is the byte 0x%02X, which is not UTF-8",
                    position + 1, byte);
    } else {
      std::snprintf(text, sizeof text,
                    "character %zu is U+%04X, a blank, control or invisible character, which no "
                    "unit id holds",
                    position + 1, code);
    }
    return text;
  }
  return {};
}

std::string OperatorNameFault(const std::string& name) {
  if (name.empty()) return "an operator's name is not empty";
  if (name.size() > 64) return "an operator's name is up to 64 bytes";
  // Words with single spaces between them, as a badge reader or a hand gives them; in each,
  // what a unit id under a pattern may hold (any letter, nothing invisible).
  size_t start = 0;
  for (;;) {
    const size_t end = name.find(' ', start);
    const std::string word = name.substr(start, end - start);
    if (word.empty()) return "an operator's name is words with single spaces between them";
    if (const std::string why = UnitIdFault(word, false); !why.empty()) {
      return "an operator's name: in '" + Printable(word) + "', " + why;
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

std::string UnitIdRefusal(const RunOptions& o, const std::string& unit_id) {
  const bool pattern = !o.unit_id_pattern.empty();
  if (unit_id.size() > kMaxUnitIdLength) {
    return "not a unit id (up to " + std::to_string(kMaxUnitIdLength) +
           " characters): " + Printable(unit_id);
  }
  if (const std::string why = UnitIdFault(unit_id, !pattern); !why.empty()) {
    return "not a unit id: " + Printable(unit_id) + ": " + why;
  }
  // The pattern itself was checked as the options were read.
  if (pattern && !MatchesUnitIdPattern(o.unit_id_pattern, unit_id)) {
    return "not a unit id of this line: " + Printable(unit_id) +
           " does not match the unit-id pattern " + Printable(o.unit_id_pattern);
  }
  return {};
}

bool CheckUnitId(const RunOptions& o, const std::string& unit_id, Notes& notes) {
  if (unit_id.empty()) {
    if (o.unit_id_from.length > 0) return true;  // its bytes are checked once it is read
    for (const EepromPut& put : o.unit_bytes) {
      if (put.is_text && put.text.find("{unit_id}") != std::string::npos) {
        notes.Say(
            "the per-unit bytes hold {unit_id}: give the unit id (--unit-id, a scan) or "
            "unit-id-from");
        return false;
      }
    }
    return true;
  }
  if (const std::string why = UnitIdRefusal(o, unit_id); !why.empty()) {
    notes.Say(why);
    return false;
  }
  for (const EepromPut& put : o.unit_bytes) {
    std::string why;
    if (!MakeUnitBytes(put, unit_id, why)) {
      notes.Say("unit " + Printable(unit_id) + ": " + why);
      return false;
    }
  }
  return true;
}

RunOptions RestoreOptions(const RunOptions& o, const Restorable& backup) {
  RunOptions r = o;
  r.flash = backup.flash.path;
  r.eeprom = backup.eeprom.path;
  r.flash_sha256 = backup.flash.sha256;
  r.eeprom_sha256 = backup.eeprom.sha256;
  r.firmware_name.clear();
  r.firmware_version.clear();
  r.all_eeprom = true;
  r.only_changed = false;
  r.force = false;
  r.backup_dir.clear();
  r.unit_bytes.clear();
  r.restore_of = backup.failed_id;
  return r;
}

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
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(port, ec).string();
  for (const PortInfo& p : ListSerialPorts()) {
    if (p.path == real || p.path == port) {
      r.by_id = p.by_id;
      r.usb_serial = p.serial;
    }
  }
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
  if (backup) {
    r.backup_flash.path = backup->flash;
    r.backup_eeprom.path = backup->eeprom;
  }
  FillRecord(r, report, ExitOf(report, inputs.forced_warning));
  if (!r.recovery.empty()) r.recovery += RestoreHint(o, r);
  return r;
}

std::string RestoreHint(const RunOptions& o, const RunRecord& r) {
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
  for (const std::vector<PhaseRecord>* phases : {&report.backup_phases, &report.phases}) {
    for (const PhaseRecord& p : *phases) {
      if (p.outcome != PhaseOutcome::Ok && r.phase.empty()) r.phase = RecordPhaseWord(p.phase);
    }
  }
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
  if (report.result != SessionResult::Ok && report.result != SessionResult::Warning &&
      report.began_writing) {
    r.recovery = "switch the unit off and on, and run the update again (the bootloader stays)";
  }
}

void WriteRecord(const RunOptions& o, RunRecord& r, const SayFn& out, bool to_log,
                 UnitHistory* units) {
  if (units) units->Link(r);
  std::string line = RecordJson(r) + "\n";
  if (!o.log_file.empty() && to_log) {
    const int err = AppendToFile(o.log_file, line, [] { return StopRequested(); });
    if (err != 0) {
      // A line that trusts its records must not count this run as done.
      if (r.exit == kExitOk || r.exit == kExitWarning) r.exit = kExitRecordLost;
      line = RecordJson(r) + "\n";
      const std::string why = "kelvo-flash: cannot append to the log " + Printable(o.log_file) +
                              ": " + FileErrorText(err) + "; the record follows\n";
      out(why + line);
      if (units) units->Note(r);
      return;
    }
  }
  if (units) units->Note(r);
  if (o.progress == "json") out(line);
}

}  // namespace kelvo::production
