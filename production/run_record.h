#pragma once

#include <string>

#include "jobs/device_session.h"
#include "production/fault.h"
#include "production/file_checks.h"
#include "production/options.h"
#include "production/record.h"
#include "production/unit_history.h"

namespace kelvo::production {

// The record of a run, made and written the same way by the one-shot commands and every slot.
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
// when it was read from the unit), with its backup's files (nullptr: none; named only once the
// backup began), as every front end writes it; slot: the station's slot, "" outside a station.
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
// the log could not take makes an otherwise good exit 4: why is added to faults, and the record
// then said through out. units: the units the log holds, which give the record its attempt and
// previous record and then take it.
void WriteRecord(const RunOptions& o, RunRecord& r, const SayFn& out, Faults& faults,
                 bool to_log = true, UnitHistory* units = nullptr);

}  // namespace kelvo::production
