#pragma once

#include <cstdint>
#include <string>

#include "jobs/device_session.h"
#include "production/file_checks.h"
#include "production/options.h"
#include "production/unit_history.h"

namespace kelvo::production {

// What one run on one port is to do, as the session takes it.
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

}  // namespace kelvo::production
