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
  l.mode = ModeName(r.mode);
  l.result = ResultWord(r.result);
  l.unit_id = r.unit_id;
  l.slot = r.slot;
  l.reason = r.reason;
  l.recovery = r.recovery;
  l.ended = UtcMillis(r.ended);
  l.station_file = r.station_file.path;
  l.exit = r.exit;
  for (const auto& [key, value] : r.fields) {
    if (key == "work-order") l.work_order = value;
  }
  return l;
}

std::string ReadLog(const std::string& log_file,
                    const std::function<void(const LoggedRecord&)>& take, std::string& torn) {
  std::vector<uint8_t> bytes;
  const int err = ReadInput(log_file, kMaxInputBytes * 64, bytes);
  if (err == ENOENT) return {};
  if (err != 0) return "cannot read the log " + Printable(log_file) + ": " + FileErrorText(err);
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
    take({text(r, "id"), text(r, "mode"), text(r, "result"), text(r, "unit_id"), text(r, "slot"),
          text(r, "reason"), text(r, "recovery"), text(r, "ended"),
          text(object("fields"), "work-order"), text(object("station_file"), "path")});
  }
  return {};
}

std::string UnitHistory::Load(const std::string& log_file) {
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
  const bool refused = r.result == SessionResult::Refused;
  r.attempt = refused ? 0 : (it == units_.end() ? 0 : it->second.attempts) + 1;
  r.previous = it == units_.end() ? std::string() : it->second.last_id;
}

void UnitHistory::Note(const RunRecord& r) {
  Note(Logged(r));
}

void UnitHistory::Note(const LoggedRecord& r) {
  if (r.unit_id.empty()) return;
  Unit& unit = units_[r.unit_id];
  if (!r.id.empty()) unit.last_id = r.id;
  if (r.result != "refused") ++unit.attempts;
  if (r.mode == "update" && r.result == "ok") {
    unit.passed =
        "at " + r.ended + (r.slot.empty() ? std::string() : " in slot " + Printable(r.slot));
  }
}

}  // namespace kelvo::production
