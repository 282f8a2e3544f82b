#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "production/fault.h"
#include "production/record.h"

namespace kelvo::production {

// What the station's rules read of a record in its log.
struct LoggedRecord {
  std::string id;
  RecordMode mode = RecordMode::Other;
  SessionResult result = SessionResult::Failed;  // Ok for "ok" (a warning too)
  std::string unit_id;
  std::string slot;
  std::string reason;
  std::string recovery;  // what brings the unit back, after a failure that began writing
  std::string ended;
  std::string work_order;    // the [record] field work-order
  std::string station_file;  // the station file's path
  int exit = 0;
  double reply_ms = -1;  // the record's reply_ms (not read back from a log)
  std::string port;
  FileRecord backup_flash;  // the backup taken before it; empty paths: none
  FileRecord backup_eeprom;
};
LoggedRecord Logged(const RunRecord& r);

// Reads a log's records in their order (a log not there yet holds none): nullopt, or why it
// cannot be read. A torn line (a record cut short by a crash) counts as no record and is named
// in torn ("FILE:LINE").
std::optional<Fault> ReadLog(const std::string& log_file,
                             const std::function<void(const LoggedRecord&)>& take,
                             std::string& torn);

// The backup that brings a unit back as it was before an update began writing to it and failed:
// the record of that failure, and the backup's files with their SHA-256 as recorded.
struct Restorable {
  std::string unit_id;
  std::string failed_id;  // the failed record's id
  std::string slot;
  std::string port;
  std::string ended;
  FileRecord flash;
  FileRecord eeprom;
};

// The units a station's log holds records of: a unit id that passed an update is not programmed
// a second time unless the station allows duplicates, and each new record says which attempt
// it is for its unit and which record came before it. Per station's log: records of other
// stations, or rotated older logs, are not read.
class UnitHistory {
 public:
  // Reads the log's records (a log not there yet holds none). nullopt, or why it cannot be
  // read; a torn last line (a record cut short by a crash) counts as no record and is named in
  // torn().
  std::optional<Fault> Load(const std::string& log_file);
  // Where and when unit_id passed, "at 2026-12-31T10:15:00.123Z in slot A", or "" when it
  // has not.
  std::string Passed(const std::string& unit_id) const;
  // Gives a record about to be written its unit's attempt (none for a refusal) and the id of
  // the unit's record before it.
  void Link(RunRecord& r) const;
  // The backup to write back into unit_id, or why there is none: its last attempt passed or
  // wrote nothing, it was restored since, or it was written to before any backup was taken.
  // Of several failures in a row, the backup of the first that wrote counts: later backups
  // read a unit that was no longer as it was.
  const Restorable* Restore(const std::string& unit_id, Fault& why) const;
  // A record just written.
  void Note(const RunRecord& r);
  const std::string& torn() const { return torn_; }

 private:
  struct Unit {
    std::string passed;   // where and when it passed an update; "" when it has not
    std::string last_id;  // its last record's id
    int attempts = 0;
    // Since it was last as it should be (new, passed or restored): the backup that brings it
    // back, and whether it was written to with no backup to bring it back.
    std::optional<Restorable> restorable;
    bool written_unbacked = false;
    std::string restored;  // when it was last restored; "" when it was not since its failure
  };
  void Note(const LoggedRecord& r);

  std::map<std::string, Unit> units_;
  std::string torn_;
};

}  // namespace kelvo::production
