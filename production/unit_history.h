#pragma once

#include <map>
#include <string>

namespace kelvo::production {

// The units a station's log says passed an update: a unit id that passed is not programmed a
// second time unless the station allows duplicates. Per station's log: records of other
// stations, or rotated older logs, are not read.
class UnitHistory {
 public:
  // Reads the log's records (a log not there yet holds none). "" or why it cannot be read; a
  // torn last line (a record cut short by a crash) counts as no record and is named in torn().
  std::string Load(const std::string& log_file);
  // Where and when unit_id passed, "at 2026-12-31T10:15:00.123Z in slot A", or "" when it
  // has not.
  std::string Passed(const std::string& unit_id) const;
  // A unit that has just passed an update.
  void Add(const std::string& unit_id, const std::string& ended, const std::string& slot);
  const std::string& torn() const { return torn_; }

 private:
  std::map<std::string, std::string> passed_;  // unit id: where and when
  std::string torn_;
};

}  // namespace kelvo::production
