#pragma once

#include <string>
#include <vector>

#include "jobs/device_session.h"
#include "production/fault.h"
#include "production/file_checks.h"
#include "production/options.h"
#include "production/unit_id_pattern.h"

namespace kelvo::production {

// The unit a run is for: its id, given, scanned or read from it, and what follows from it.
// Why a unit id is none (a unit's fault): nullopt for printable ASCII (0x21 to 0x7E), else the
// first other character's position and code. Under a pattern (ascii_only false) the pattern
// decides, and only what no pattern may let in is refused here: blanks, controls, the invisible
// format characters (zero-width, bidirectional) that make two ids look alike, and bytes that are
// not UTF-8.
std::optional<Fault> UnitIdFault(const std::string& unit_id, bool ascii_only = true);
// Why text cannot name an operator (a usage fault): it is printable text (a space between words
// is taken), up to 64 bytes, and not empty. nullopt when it can.
std::optional<Fault> OperatorNameFault(const std::string& name);
// Why a unit id (given, scanned or read from the unit) is refused: its characters, its length,
// the unit-id pattern; nullopt when it is taken.
std::optional<Fault> UnitIdRefusal(const RunOptions& o, const std::string& unit_id);
// Checks a unit id given or scanned (as UnitIdRefusal) and that the per-unit bytes fit with it;
// false after adding why to faults.
bool CheckUnitId(const RunOptions& o, const std::string& unit_id, Faults& faults);

// What a run makes of the bytes it read first, where the unit holds its id (o.unit_id_from):
// the id, refused when the unit holds none, holds another than the one scanned (scanned not
// empty) or one the rules refuse; the per-unit bytes made with it; and with a backup (backup
// not null), the backup named after it (BackupNames with backup_slot and port), refused when it
// cannot be saved.
ReadFirstPlan PlanAfterRead(const RunOptions& o, const std::string& scanned,
                            const std::vector<EepromBytesRead>& read, const std::string& port,
                            const std::string& backup_slot, BackupFiles* backup);

}  // namespace kelvo::production
