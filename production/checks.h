#pragma once

#include <functional>
#include <string>
#include <vector>

#include "files/safe_save.h"
#include "jobs/device_session.h"
#include "production/options.h"
#include "production/record.h"
#include "production/unit_history.h"
#include "production/unit_id_pattern.h"

namespace kelvo::production {

// What the one-shot commands and the station check before any device is touched, and how they
// keep their records.

// Where a front end says a text as it comes (kelvo-flash: on stderr).
using SayFn = std::function<void(const std::string& text)>;

// Reasons found before any device is touched, said through out as they are found (unset: kept
// for the record only); the records carry them too.
struct Notes {
  std::vector<std::string> lines;
  SayFn out;
  void Say(const std::string& text);
  std::string Joined() const;
};

// An update's or a verify's two files, read once and checked: the jobs send exactly these bytes.
struct CheckedInputs {
  std::vector<uint8_t> flash_text;
  std::vector<uint8_t> eeprom_text;
  bool forced_warning = false;  // a warning was let through by --force
};

// Reads and checks both input files: errors, warnings (unless --force), files without data and
// pinned digests. Returns the exit status to end with, or -1 to go on.
int PrepareInputs(const RunOptions& o, CheckedInputs& inputs, Notes& notes);
// Checks both output files of a read-out. False after saying why.
bool CheckOutputs(const RunOptions& o, FileTarget& flash, FileTarget& eeprom, Notes& notes);
// Checks the log: writable, and none of the run's files nor the station file. False after
// saying why.
bool CheckLog(const RunOptions& o, JobKind kind, const FileTarget* outputs, Notes& notes);
// What a station checks of where its records and backups go, beyond what every output is
// checked for: a folder that someone else may change (a link swapped in there would make the
// station append to, or write, any file of its user's) and a FIFO as the records file are
// refused. False after saying why.
bool CheckStationOutputs(const RunOptions& o, Notes& notes);
// The paths of the ports given (adapters resolved), each port once. False after saying why.
bool ResolvePorts(const std::vector<std::string>& given, std::vector<std::string>& ports,
                  Notes& notes);

// The pair of new files a backup before an update goes to, named after the time, the slot or
// port, and the unit: DIR/20261216T101500.123Z-A-ttyUSB0-SN42-flash.hex. The job creates them
// exclusively, so two runs can never take the same name.
struct BackupFiles {
  std::string flash;
  std::string eeprom;
};
BackupFiles BackupNames(const std::string& dir, const std::string& slot, const std::string& port,
                        const std::string& unit_id);
// Checks that a backup can be saved: new files in a writable folder. False after saying why.
bool CheckBackup(const BackupFiles& files, Notes& notes);
// What a run makes of the bytes it read first, where the unit holds its id (o.unit_id_from):
// the id, refused when the unit holds none, holds another than the one scanned (scanned not
// empty) or one the rules refuse; the per-unit bytes made with it; and with a backup (backup
// not null), the backup named after it (BackupNames with backup_slot and port), refused when it
// cannot be saved.
ReadFirstPlan PlanAfterRead(const RunOptions& o, const std::string& scanned,
                            const std::vector<EepromBytesRead>& read, const std::string& port,
                            const std::string& backup_slot, BackupFiles* backup);

// Why a unit id is none: "" for printable ASCII (0x21 to 0x7E), else the first other
// character's position and code. Under a pattern (ascii_only false) the pattern decides, and
// only what no pattern may let in is refused here: blanks, controls, the invisible format
// characters (zero-width, bidirectional) that make two ids look alike, and bytes that are not
// UTF-8.
std::string UnitIdFault(const std::string& unit_id, bool ascii_only = true);
// "" or why text cannot name an operator: it is printable text (a space between words is
// taken), up to 64 bytes, and not empty.
std::string OperatorNameFault(const std::string& name);
// Why a unit id (given, scanned or read from the unit) is refused: its characters, its length,
// the unit-id pattern; "" when it is taken.
std::string UnitIdRefusal(const RunOptions& o, const std::string& unit_id);
// Checks a unit id given or scanned (as UnitIdRefusal) and that the per-unit bytes fit with it.
// False after saying why.
bool CheckUnitId(const RunOptions& o, const std::string& unit_id, Notes& notes);

// What a request moves on the line, a backup and o's per-unit bytes included, for a time left
// over the whole run.
uint32_t WireBytes(const RunOptions& o, const DeviceRequest& r);

// The request for one port's run, with the checked files' bytes; unit_id (the one given or
// scanned) has passed CheckUnitId, so its per-unit bytes fit. Where the unit holds its id, the
// request reads it first, and PlanAfterRead decides.
DeviceRequest MakeRequest(const RunOptions& o, JobKind kind, const std::string& port,
                          const std::string& unit_id, const CheckedInputs& inputs,
                          const BackupFiles* backup);

// The options of a restore of a unit's backup: an update of the whole EEPROM with the backup's
// two files, pinned to the SHA-256 its record holds (the station file's firmware and pins are
// another release's), without per-unit bytes (the backup holds the unit's own) and without a
// backup of its own. The rest (the log, the record's fields, the waits, unit-id-from) is o's.
RunOptions RestoreOptions(const RunOptions& o, const Restorable& backup);

// The record of a run on a port before anything ran: mode, files and their digests.
RunRecord MakeRecord(const RunOptions& o, JobKind kind, const std::string& port,
                     const CheckedInputs& inputs);
// The record of a unit refused before anything reached a device (restore: a refused restore,
// which has no files of its own).
RunRecord RefusedRecord(const RunOptions& o, JobKind kind, const std::string& port,
                        const std::string& unit_id, const std::string& why,
                        const CheckedInputs& inputs, bool restore = false);
// Fills in what a session left: phases, reasons, pages, digests, result and exit.
void FillRecord(RunRecord& r, const SessionReport& report, int exit);
// The exit status of a session's result.
int ExitOf(const SessionReport& report, bool forced_warning);
// The record of a session that ran on port for unit_id (the one scanned or given; the report's
// when it was read from the unit), with its backup's files (nullptr: none), as every front end
// writes it; slot: the station's slot, "" outside a station.
RunRecord SessionRecord(const RunOptions& o, JobKind kind, const std::string& port,
                        const std::string& unit_id, const BackupFiles* backup,
                        const CheckedInputs& inputs, const SessionReport& report,
                        const std::string& slot = {});
// After a failure that wrote to the unit: how its backup is put back ("; to put the backup
// back: ..."), by the short restore where the log finds it again, else by the files themselves;
// "" without a backup.
std::string RestoreHint(const RunOptions& o, const RunRecord& r);
// Replies later than this, the median, beyond the line's own time, are said once per run.
inline constexpr double kSlowReplyMs = 2;
// What replies held by the adapter cost a run, and how to mend it; "" when they come in time.
std::string SlowReplyNote(double reply_ms);
// Writes the record in the log (--log), and says it through out with --progress json. A record
// the log could not take makes an otherwise good exit 4, and is then said through out with the
// reason. units: the units the log holds, which give the record its attempt and previous record
// and then take it.
void WriteRecord(const RunOptions& o, RunRecord& r, const SayFn& out, bool to_log = true,
                 UnitHistory* units = nullptr);

}  // namespace kelvo::production
