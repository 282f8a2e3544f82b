#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jobs/job_host.h"
#include "production/shift_counts.h"

namespace kelvo::station {

using namespace ::kelvo::production;

// What a slot shows: the state, its unit, how far it is, and how its last unit ended.
// Restored: the last unit's backup was written back (it holds what it held before it failed).
enum class SlotState { Idle, Waiting, Running, Pass, Fail, Stopped, Restored };
const char* SlotStateWord(SlotState state);  // "idle", "waiting", "running", "pass", ...

// Where a slot's unit got to: not connected yet, connected and before its first phase, or in a
// phase of its backup or of its job (kept as the unit ended).
struct SlotPhase {
  bool connected = false;
  std::optional<Phase> phase;
  bool backup = false;
  bool operator==(const SlotPhase&) const = default;
};
// Its words where a screen or the page shows them: "Writing Flash", "Backup: Reading Flash",
// "Connected", "" before that.
std::string SlotPhaseTitle(const SlotPhase& p);
// Its word where a program reads it: "writing_flash", "backup_reading_flash", "connected", "".
std::string SlotPhaseWord(const SlotPhase& p);

struct SlotStatus {
  std::string name;
  std::string port;
  std::string unit_id;
  SlotState state = SlotState::Idle;
  SlotPhase phase;           // where a running unit is
  int position = 0;          // the whole run, 0 to 100
  double seconds_left = -1;  // the whole run; negative while not known
  double seconds = 0;        // how long the last unit took
  std::string reason;        // why the last unit failed, and what brings it back
  bool restoring = false;    // the running job writes the unit's backup back
  bool restorable = false;   // the last unit failed after writing, and its backup brings it back
  int passed = 0;
  int failed = 0;
  // Why the last scan aimed at this slot was refused, until its next scan or the end of the
  // unit it ran then (whose result is newer news than a scan refused while it ran).
  std::string refusal;
  UnitCounts counts;       // the work order's units in this slot
  int64_t changed_ms = 0;  // when what the slot shows last changed (UTC, ms since 1970)
};

// A unit's end, as the station's screen, its page and the counters show it.
struct EndedUnit {
  std::string ended;  // UTC
  std::string slot;
  std::string unit_id;
  SlotState result = SlotState::Stopped;  // Pass, Fail, Stopped or Restored
  std::string reason;
  double seconds = 0;
  double reply_ms = -1;  // the record's: how late the replies came, negative when not timed
};

}  // namespace kelvo::station
