#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "production/fault.h"
#include "production/options.h"

namespace kelvo::production {

// What a key of a station file is to a command: one of its flags, one of its options that takes
// values, or no option of it at all.
enum class KeyUse { Unknown, Flag, Value };
using KeyUseOf = std::function<KeyUse(const std::string& command, const std::string& key)>;

// What a station file gives one command.
struct StationFileValues {
  // "--key" and its values for the command, in front of the command line's own words; paths
  // relative to the station file's folder made whole.
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> record_fields;  // [record]
  std::vector<StationSlot> slots;                                  // [[slot]]
  std::vector<EepromPut> unit_bytes;                               // [[eeprom-put]]
  std::string sha256;            // of the file's bytes as read, for the records
  std::string firmware_name;     // [firmware] name
  std::string firmware_version;  // [firmware] version
};

// "eeprom:ADDR:LEN" (decimal or 0x hex) as the EEPROM range it names; nullopt with why.
std::optional<EepromField> ParseUnitIdFrom(const std::string& text, Fault& why);

// Reads a station file (TOML) for command: top-level keys apply to every command that takes
// them, [write], [verify], [read] and [station] to that command alone and over the top level.
// Returns nullopt, or what is wrong (a usage fault): the file unread, or its text behind
// "FILE:LINE: ".
std::optional<Fault> ReadStationFile(const std::string& path, const std::string& command,
                                     const KeyUseOf& use_of, StationFileValues& out);

}  // namespace kelvo::production
