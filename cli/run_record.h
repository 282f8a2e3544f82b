#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/console_host.h"
#include "cli/system.h"

namespace kelvo::cli {

struct FileRecord {
  std::string role;  // "flash", "eeprom"
  std::string path;
  std::string sha256;  // empty when the file could not be read
};

// What a production line keeps of one run on one port.
struct RunRecord {
  std::string mode;    // "update", "read-out", "verify"
  std::string eeprom;  // "partial", "whole"
  bool only_changed = false;
  std::string port;
  std::string by_id;       // /dev/serial/by-id link, where known
  std::string usb_serial;  // the adapter's USB serial number, where known
  std::vector<FileRecord> files;
  std::vector<PhaseRecord> phases;
  std::string unit_id;     // --unit-id, the unit's scanned serial number
  std::string result;      // "ok", "failed", "refused", "stopped"
  std::string phase;       // the phase that failed (or was stopped), else the last one
  std::string reason;      // why it failed, in the words said on stderr; empty when it did not
  int pages_written = -1;  // flash pages an update wrote; -1 for other jobs
  int exit = 0;
  double seconds = 0;
};

// {"port":"/dev/ttyUSB0","unit_id":"","result":"ok","exit":0,"phase":"Resetting the Instrument",
// "reason":"","pages_written":512,"seconds":46.213}
std::string ResultJson(const RunRecord& r);
// The whole record as one JSON line for --log: UTC time, tool, host, port, files, phases, result.
std::string LogJson(const RunRecord& r);

}  // namespace kelvo::cli
