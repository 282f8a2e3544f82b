/*
 * Keeps a tally per unit of one work order and derives counts, yields and the list of open units
 * from it. Load feeds the log's records into Note, which later records go through as well; Count
 * and OpenUnits only read the tallies. Records have to arrive in the order of the runs, because
 * the first attempt settles a unit's first pass and the latest one its result.
 */
#include "production/shift_counts.h"

#include <algorithm>

namespace kelvo::production {

std::optional<double> UnitCounts::final_yield() const {
  if (units == 0) return std::nullopt;
  return static_cast<double>(passed) / units;
}

std::optional<double> UnitCounts::first_pass_yield() const {
  if (units == 0) return std::nullopt;
  return static_cast<double>(first_pass) / units;
}

std::optional<Fault> ShiftCounts::Load(const std::string& log_file) {
  return ReadLog(
      log_file, [this](const LoggedRecord& r) { Note(r); }, torn_);
}

void ShiftCounts::Note(const LoggedRecord& r) {
  const bool ours =
      work_order_.empty() ? r.station_file == station_file_ : r.work_order == work_order_;
  if (!ours || r.unit_id.empty()) return;
  const auto take = [&r](Unit& unit) {
    if (r.mode == RecordMode::Restore) {
      unit.restored = unit.restored || r.result == SessionResult::Ok;
      return;
    }
    ++unit.attempts;
    if (unit.attempts == 1) unit.first_passed = r.result == SessionResult::Ok;
    unit.result = r.result;
    unit.reason = r.reason;
    unit.recovery = r.recovery;
    unit.ended = r.ended;
    unit.slot = r.slot;
    unit.restored = false;  // a new attempt: what it left is what counts
  };
  if (r.result == SessionResult::Refused || (r.mode != mode_ && r.mode != RecordMode::Restore)) {
    return;
  }
  // A restore counts only for a unit already attempted. One done in another slot adds an entry
  // there with no attempts, which Count skips.
  if (r.mode == RecordMode::Restore && !units_.count(r.unit_id)) return;
  take(units_[r.unit_id]);
  take(slot_[{r.slot, r.unit_id}]);
}

UnitCounts ShiftCounts::Count(const std::string& slot) const {
  UnitCounts c;
  const auto add = [&c](const Unit& unit) {
    if (unit.attempts == 0) return;
    ++c.units;
    c.attempts += unit.attempts;
    c.first_pass += unit.first_passed;
    // A unit that failed, was restored and then passed gives attempts 2, passed 1, first_pass 0
    // and restored 0, since the new attempt cleared the mark.
    if (unit.result == SessionResult::Ok) {
      ++c.passed;
    } else {
      ++c.failed;
      ++(unit.restored ? c.restored : c.open);
    }
  };
  if (slot.empty()) {
    for (const auto& [id, unit] : units_) add(unit);
  } else {
    for (const auto& [key, unit] : slot_) {
      if (key.first == slot) add(unit);
    }
  }
  return c;
}

std::vector<OpenUnit> ShiftCounts::OpenUnits() const {
  std::vector<OpenUnit> open;
  for (const auto& [id, unit] : units_) {
    if (unit.attempts > 0 && unit.result != SessionResult::Ok && !unit.restored) {
      open.push_back({id, unit.slot, unit.reason, unit.recovery, unit.ended, false});
    }
  }
  // Compared as text, so this is time order only for stamps that sort that way.
  std::sort(open.begin(), open.end(),
            [](const OpenUnit& a, const OpenUnit& b) { return a.ended < b.ended; });
  return open;
}

}  // namespace kelvo::production
