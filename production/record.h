#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jobs/device_session.h"

namespace kelvo::production {

struct FileRecord {
  std::string role;  // "flash", "eeprom"
  std::string path;
  std::string sha256;  // empty when the file could not be read
};

// What a production line keeps of one run on one port: one JSON line, version 2 (see the
// RECORDS section of the manual and docs/record.schema.json).
struct RunRecord {
  std::string id;  // a random UUID: the record's own, whichever station wrote it
  // The unit's attempts so far with this one (a job started on a device for it; 0 for a refused
  // scan, which is none), and the id of the unit's record before this one.
  int attempt = 0;
  std::string previous;
  FileRecord station_file;    // the station file (--config) and its SHA-256; empty path: none
  std::string operator_name;  // who was signed in when the unit started; empty: nobody
  std::string firmware_name;  // the station file's [firmware], where it names one
  std::string firmware_version;
  JobKind mode = JobKind::Update;  // "update", "read-out", "verify"
  // An update that writes a unit's backup back (mode "restore"): its files are the backup's.
  bool restore = false;
  bool whole_eeprom = false;  // "whole", else "partial"
  bool only_changed = false;
  std::string slot;  // the station's slot; empty outside a station
  std::string port;
  std::string by_id;       // /dev/serial/by-id link, where known
  std::string usb_serial;  // the adapter's USB serial number, where known
  std::string unit_id;     // the unit's serial number
  std::vector<FileRecord> files;
  SessionResult result = SessionResult::Failed;  // "ok" (also a warning), "failed", ...
  int exit = 0;
  std::string phase;   // the phase that did not end ok, else the last one; "connecting", ""
  std::string reason;  // why it failed, in the words said on stderr; empty when it did not
  // The wait for the bootloader, the first of the phases; none for a refused scan.
  struct Waiting {
    PhaseOutcome outcome = PhaseOutcome::Ok;
    double seconds = 0;
  };
  std::optional<Waiting> waiting;
  std::vector<PhaseRecord> phases;
  int pages_written = -1;  // flash pages an update wrote; -1 for none
  // The backup before an update: its two files (empty paths when none was asked for).
  FileRecord backup_flash;
  FileRecord backup_eeprom;
  std::vector<PhaseRecord> backup_phases;
  // The SHA-256 of the device's flash and EEPROM bytes as read back and compared.
  std::string device_flash_sha256;
  std::string device_eeprom_sha256;
  // The per-unit bytes as written (an update) or compared (a verify).
  std::vector<UnitBytes> unit_bytes;
  // What brings a unit back after a failure that began writing; empty otherwise.
  std::string recovery;
  // How much later than the line's own time the reads' replies came, the median in ms;
  // negative when no reply was timed.
  double reply_ms = -1;
  // A stop during a command: whether the device answered it before the port went ("answered":
  // the command took effect, "unanswered": it may or may not have).
  InFlight stop_in_flight = InFlight::None;
  // The station file's [record] fields, in their order.
  std::vector<std::pair<std::string, std::string>> fields;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
};

// A record as one JSON line (no line end): the same on stderr (--progress json) and in the log.
std::string RecordJson(const RunRecord& r);

// What a record was, as its "mode" says: its job, or a restore (an update that writes a unit's
// backup back). Other: a word this program does not write (a log from elsewhere).
enum class RecordMode { Update, Verify, Readout, Restore, Other };
RecordMode ModeOf(JobKind kind);
RecordMode ModeOf(const RunRecord& r);
// The words of the records: "update", "verify", "read-out", "restore"; and back.
const char* ModeWord(RecordMode mode);
RecordMode ModeFromWord(std::string_view word);
// A phase in a record's words: the job's own word, but for the EEPROM bytes a run reads before
// its job, which are the unit's id alone and which records have always called
// "reading_unit_id".
std::string_view RecordPhaseWord(Phase phase);
// A session's result in a record's words: "ok" (a warning too), "failed", "stopped",
// "refused"; and back (a word this program does not write is a failure: it never counts as a
// pass).
const char* ResultWord(SessionResult result);
SessionResult ResultFromWord(std::string_view word);

// "2026-12-16T10:15:00.123Z"
std::string UtcMillis(std::chrono::system_clock::time_point t);

}  // namespace kelvo::production
