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

// One option of the command that a station file sets: its key (the option's long name without
// "--"), a flag (set true: one set false is left out) or its values, and where it stands. The
// values are the option's words; the command's option parser gives them their types, as it does
// the command line's.
struct StationSetting {
  std::string key;
  KeyUse use = KeyUse::Value;
  std::vector<std::string> values;  // paths relative to the station file's folder made whole
  std::string where;                // "FILE:LINE: "
};

// What a station file gives one command.
struct StationFileValues {
  std::vector<StationSetting> settings;                            // by key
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
