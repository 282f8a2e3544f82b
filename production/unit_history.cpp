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
    if (text("mode") == "update" && text("result") == "ok" && !text("unit_id").empty()) {
      Add(text("unit_id"), text("ended"), text("slot"));
    }
  }
  return {};
}

std::string UnitHistory::Passed(const std::string& unit_id) const {
  const auto it = passed_.find(unit_id);
  return it == passed_.end() ? std::string() : it->second;
}

void UnitHistory::Add(const std::string& unit_id, const std::string& ended,
                      const std::string& slot) {
  passed_[unit_id] = "at " + ended + (slot.empty() ? std::string() : " in slot " + Printable(slot));
}

}  // namespace kelvo::production
