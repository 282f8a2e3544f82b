#include "production/unit_history.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/printable.h"
#include "base/system_error.h"
#include "production/read_input.h"

namespace kelvo::production {

std::string UnitHistory::Load(const std::string& log_file) {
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
      torn_ = Printable(log_file) + ":" + std::to_string(number);
      continue;
    }
    const auto text = [&r](const char* key) {
      const auto it = r.find(key);
      return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Note(text("unit_id"), text("id"), text("mode"), text("result"), text("ended"), text("slot"));
  }
  return {};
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
  Note(r.unit_id, r.id, ModeName(r.mode), ResultWord(r.result), UtcMillis(r.ended), r.slot);
}

void UnitHistory::Note(const std::string& unit_id, const std::string& id, const std::string& mode,
                       const std::string& result, const std::string& ended,
                       const std::string& slot) {
  if (unit_id.empty()) return;
  Unit& unit = units_[unit_id];
  if (!id.empty()) unit.last_id = id;
  if (result != "refused") ++unit.attempts;
  if (mode == "update" && result == "ok") {
    unit.passed = "at " + ended + (slot.empty() ? std::string() : " in slot " + Printable(slot));
  }
}

}  // namespace kelvo::production
