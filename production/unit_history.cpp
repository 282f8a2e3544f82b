#include "production/unit_history.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/printable.h"
#include "base/system_error.h"
#include "production/read_input.h"

namespace kelvo::production {

LoggedRecord Logged(const RunRecord& r) {
  LoggedRecord l;
  l.id = r.id;
  l.mode = ModeOf(r);
  l.port = r.port;
  l.backup_flash = r.backup_flash;
  l.backup_eeprom = r.backup_eeprom;
  l.result = r.result == SessionResult::Warning ? SessionResult::Ok : r.result;
  l.unit_id = r.unit_id;
  l.slot = r.slot;
  l.reason = r.reason;
  l.recovery = r.recovery;
  l.ended = UtcMillis(r.ended);
  l.station_file = r.station_file.path;
  l.exit = r.exit;
  l.reply_ms = r.reply_ms;
  for (const auto& [key, value] : r.fields) {
    if (key == "work-order") l.work_order = value;
  }
  return l;
}

std::optional<Fault> ReadLog(const std::string& log_file,
                             const std::function<void(const LoggedRecord&)>& take,
                             std::string& torn) {
  std::vector<uint8_t> bytes;
  const int err = ReadInput(log_file, kMaxInputBytes * 64, bytes);
  if (err == ENOENT) return std::nullopt;
  if (err != 0) {
    return SystemFault(FaultKind::Output, log_file, "cannot read the log " + Printable(log_file),
                       err);
  }
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.empty()) continue;
    const nlohmann::json r = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (r.is_discarded() || !r.is_object()) {
      torn = Printable(log_file) + ":" + std::to_string(number);
      continue;
    }
    const auto text = [](const nlohmann::json& object, const char* key) {
      const auto it = object.find(key);
      return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto object = [&r](const char* key) {
      const auto it = r.find(key);
      return it != r.end() && it->is_object() ? *it : nlohmann::json::object();
    };
    const auto backup = [&](const char* role) {
      const nlohmann::json file = object("backup").value(role, nlohmann::json::object());
      return file.is_object() ? FileRecord{role, text(file, "path"), text(file, "sha256")}
                              : FileRecord{};
    };
    LoggedRecord l;
    l.id = text(r, "id");
    l.mode = ModeFromWord(text(r, "mode"));
    l.result = ResultFromWord(text(r, "result"));
    l.unit_id = text(r, "unit_id");
    l.slot = text(r, "slot");
    l.reason = text(r, "reason");
    l.recovery = text(r, "recovery");
    l.ended = text(r, "ended");
    l.work_order = text(object("fields"), "work-order");
    l.station_file = text(object("station_file"), "path");
    l.port = text(r, "port");
    l.backup_flash = backup("flash");
    l.backup_eeprom = backup("eeprom");
    take(l);
  }
  return std::nullopt;
}

std::optional<Fault> UnitHistory::Load(const std::string& log_file) {
  return ReadLog(
      log_file, [this](const LoggedRecord& r) { Note(r); }, torn_);
}

std::string UnitHistory::Passed(const std::string& unit_id) const {
  const auto it = units_.find(unit_id);
  return it == units_.end() ? std::string() : it->second.passed;
}

void UnitHistory::Link(RunRecord& r) const {
  if (r.unit_id.empty()) return;
  const auto it = units_.find(r.unit_id);
  // A restore is no attempt at the release; it names the failure it undoes itself.
  const bool attempt = r.result != SessionResult::Refused && !r.restore;
  r.attempt = attempt ? (it == units_.end() ? 0 : it->second.attempts) + 1 : 0;
  if (r.previous.empty()) r.previous = it == units_.end() ? std::string() : it->second.last_id;
}

const Restorable* UnitHistory::Restore(const std::string& unit_id, Fault& why) const {
  const auto it = units_.find(unit_id);
  const std::string unit = "unit " + Printable(unit_id);
  const Unit* u = it == units_.end() ? nullptr : &it->second;
  if (u && u->restorable) return &*u->restorable;
  std::string text;
  if (!u) {
    text = "the log holds no record of " + unit + ": nothing to restore";
  } else if (u->written_unbacked) {
    text = unit + " was written to before any backup of it was taken: no backup holds it as it was";
  } else if (!u->restored.empty()) {
    text = unit + " was restored at " + u->restored + ": nothing more to restore";
  } else {
    text = unit + " has no failure that wrote to it: nothing to restore";
  }
  why = MakeFault(FaultKind::Unit, unit_id, text);
  return nullptr;
}

void UnitHistory::Note(const RunRecord& r) {
  Note(Logged(r));
}

void UnitHistory::Note(const LoggedRecord& r) {
  if (r.unit_id.empty()) return;
  Unit& unit = units_[r.unit_id];
  if (!r.id.empty()) unit.last_id = r.id;
  if (r.result == SessionResult::Refused) return;
  if (r.mode == RecordMode::Restore) {
    // A restore that failed leaves the backup as the one to write back.
    if (r.result == SessionResult::Ok) {
      unit.restorable.reset();
      unit.written_unbacked = false;
      unit.restored = r.ended;
    }
    return;
  }
  ++unit.attempts;
  if (r.mode != RecordMode::Update) return;
  if (r.result == SessionResult::Ok) {
    unit.passed =
        "at " + r.ended + (r.slot.empty() ? std::string() : " in slot " + Printable(r.slot));
    unit.restorable.reset();
    unit.written_unbacked = false;
    unit.restored.clear();
    return;
  }
  // A failure that began writing: the first one's backup holds the unit as it was.
  if (r.recovery.empty() || unit.restorable || unit.written_unbacked) return;
  unit.restored.clear();
  const bool backed_up = !r.backup_flash.path.empty() && !r.backup_flash.sha256.empty() &&
                         !r.backup_eeprom.path.empty() && !r.backup_eeprom.sha256.empty();
  if (!backed_up || r.id.empty()) {
    unit.written_unbacked = true;
    return;
  }
  unit.restorable =
      Restorable{r.unit_id, r.id, r.slot, r.port, r.ended, r.backup_flash, r.backup_eeprom};
}

}  // namespace kelvo::production
