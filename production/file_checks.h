#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/safe_save.h"
#include "jobs/job_host.h"
#include "production/fault.h"
#include "production/options.h"

namespace kelvo::production {

// The files a run reads and writes, checked before any device is touched: the firmware
// files, a read-out's outputs, the log, the backups.
// An update's or a verify's two files, read once and checked: the jobs send exactly these bytes.
struct CheckedInputs {
  std::vector<uint8_t> flash_text;
  std::vector<uint8_t> eeprom_text;
  bool forced_warning = false;  // a warning was let through by --force
};

// Each check adds what it refuses to faults and returns false when it refused anything.
// Reads and checks both input files: errors, warnings (refused unless --force, which adds them
// as warnings), files without data and pinned digests. A stop while a file is read is a fault
// of its own (FaultKind::Stopped).
bool PrepareInputs(const RunOptions& o, CheckedInputs& inputs, Faults& faults);
// Checks both output files of a read-out.
bool CheckOutputs(const RunOptions& o, FileTarget& flash, FileTarget& eeprom, Faults& faults);
// Checks the log: writable, and none of the run's files nor the station file.
bool CheckLog(const RunOptions& o, JobKind kind, const FileTarget* outputs, Faults& faults);
// What a station checks of where its records and backups go, beyond what every output is
// checked for: a folder that someone else may change (a link swapped in there would make the
// station append to, or write, any file of its user's) and a FIFO as the records file are
// refused.
bool CheckStationOutputs(const RunOptions& o, Faults& faults);

// The pair of new files a backup before an update goes to, named after the time, the slot or
// port, and the unit: DIR/20261216T101500.123Z-A-ttyUSB0-SN42-flash.hex. The job creates them
// exclusively, so two runs can never take the same name.
struct BackupFiles {
  std::string flash;
  std::string eeprom;
};
BackupFiles BackupNames(const std::string& dir, const std::string& slot, const std::string& port,
                        const std::string& unit_id);
// Checks that a backup can be saved: new files in a writable folder.
bool CheckBackup(const BackupFiles& files, Faults& faults);

}  // namespace kelvo::production
