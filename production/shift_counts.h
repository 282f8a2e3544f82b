#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "production/unit_history.h"

namespace kelvo::production {

// Units, not attempts: an attempt is a job started on a device for a unit; a unit counts once,
// by its attempts' results.
struct UnitCounts {
  int units = 0;     // with at least one attempt
  int passed = 0;    // whose last attempt passed
  int failed = 0;    // whose last attempt did not (it failed or was stopped), restored or not
  int open = 0;      // of the failed, those not restored
  int restored = 0;  // of the failed, those whose backup was written back
  int attempts = 0;
  int first_pass = 0;  // whose first attempt passed
  // passed and first_pass over units; none while there are no units.
  std::optional<double> final_yield() const;
  std::optional<double> first_pass_yield() const;
};

// A unit whose last attempt did not pass, and that was not restored: what the line still owes.
struct OpenUnit {
  std::string unit_id;
  std::string slot;
  std::string reason;
  std::string recovery;  // what brings it back; "" when nothing was written to it
  std::string ended;
  bool restorable = false;  // a backup brings it back (the station knows)
};

// The counts of one work order (the [record] field work-order; without one, the records of
// this station file), for the shift and per slot, from the station's log at the start and from
// each record written since: a restart of the station goes on with the order.
class ShiftCounts {
 public:
  // mode: the station's job (an update or a verify); only its records count.
  ShiftCounts(RecordMode mode, std::string work_order, std::string station_file)
      : mode_(mode), work_order_(std::move(work_order)), station_file_(std::move(station_file)) {}

  // nullopt, or why the log cannot be read; a torn line is named in torn().
  std::optional<Fault> Load(const std::string& log_file);
  void Note(const RunRecord& r) { Note(Logged(r)); }
  void Note(const LoggedRecord& r);

  UnitCounts Shift() const { return Count(""); }
  UnitCounts Slot(const std::string& slot) const { return Count(slot); }
  // In the order their last attempts ended.
  std::vector<OpenUnit> OpenUnits() const;
  const std::string& torn() const { return torn_; }

 private:
  struct Unit {
    int attempts = 0;
    bool first_passed = false;
    SessionResult result = SessionResult::Failed;  // of the last attempt
    std::string reason;
    std::string recovery;
    std::string ended;
    std::string slot;
    bool restored = false;
  };
  // slot "": every slot.
  UnitCounts Count(const std::string& slot) const;

  RecordMode mode_;
  std::string work_order_;
  std::string station_file_;
  std::map<std::string, Unit> units_;                         // the shift's, by unit id
  std::map<std::pair<std::string, std::string>, Unit> slot_;  // (slot, unit id)
  std::string torn_;
};

}  // namespace kelvo::production
