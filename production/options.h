#pragma once

#include <string>
#include <utility>
#include <vector>

#include "jobs/job_host.h"
#include "link/serial_port.h"
#include "production/unit_bytes.h"

namespace kelvo::production {

enum ExitStatus {
  kExitOk = 0,
  kExitFailed = 1,
  kExitUsage = 2,
  kExitWarning = 3,
  // The job ended as reported, but its --log record could not be written (it went to stderr).
  kExitRecordLost = 4,
};

// A slot of a station: its name and port, as the station file gives them.
struct StationSlot {
  std::string name;
  std::string port;
};

// What one run on one unit takes, from a one-shot command or a station slot: its files and
// their pins, the waits, the log and the record's fields, the backup, the unit's id and bytes.
struct RunOptions {
  std::string flash;
  std::string eeprom;
  bool all_eeprom = false;
  bool force = false;
  bool only_changed = false;   // update: write only the flash pages that differ
  double wait_s = 0;           // 0: wait until interrupted
  bool wait_for_port = false;  // --wait-s given: also wait for the port to appear
  int timeout_ms = kDefaultSilenceMs;
  std::string progress = "auto";
  std::string log_file;  // --log: one JSON line per port and run
  // --flash-sha256, --eeprom-sha256: the digests the files must have (lower-case hex)
  std::string flash_sha256;
  std::string eeprom_sha256;
  std::string config;         // --config: the station file
  std::string config_sha256;  // the station file's SHA-256 as it was read
  std::string firmware_name;  // [firmware]: the release the files are
  std::string firmware_version;
  std::string backup_dir;  // write --backup: read the device into a new pair here first
  // From the station file: the [record] fields copied into every record, and the slots (a
  // station's, and where a restore finds its unit's port).
  std::vector<std::pair<std::string, std::string>> record_fields;
  std::vector<StationSlot> slots;
  // --operator: who runs the one-shot command (a station's operator signs in instead)
  std::string operator_name;
  // --unit-id-from: where the units hold their ids (length 0: they are scanned or given)
  EepromField unit_id_from;
  // --unit-id-pattern: a regular expression (ECMAScript) every unit id must match whole, given,
  // scanned or read from the unit; "" for printable ASCII
  std::string unit_id_pattern;
  // [[eeprom-put]]: the per-unit bytes of an update or a verify
  std::vector<EepromPut> unit_bytes;
  // A restore: the id of the failed record whose backup it writes back ("": no restore).
  std::string restore_of;
};

// write, read, verify and restore: the ports, and the units on them.
struct DeviceOptions : RunOptions {
  // Several for update and verify: one job each, in parallel. A path, or an adapter named
  // "usb:SERIAL" or "usb:VID:PID[:N]".
  std::vector<std::string> ports;
  // --unit-id: the units' scanned serial numbers, one per port in the order of the ports
  std::vector<std::string> unit_ids;
};

// station: what every slot's units run with, and how the station takes them.
struct StationOptions : RunOptions {
  std::string job = "write";  // the job each scan runs, "write" or "verify"
  // --duplicates allow: a unit id that passed an update before may pass again
  bool allow_duplicates = false;
  // --require-operator: no unit starts while nobody is signed in
  bool require_operator = false;
  // --http: where the operator's page listens; --http-token: its token's file
  std::string http;
  std::string http_token;
};

}  // namespace kelvo::production
