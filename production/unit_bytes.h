#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/job_host.h"
#include "production/fault.h"

namespace kelvo::production {

// The longest unit id: a label's serial number, not a page of text.
inline constexpr size_t kMaxUnitIdLength = 128;

// Per-unit bytes as a station file gives them: a text, which may hold {unit_id} and is padded
// with 0x00 to the length, or the bytes themselves.
struct EepromPut {
  uint16_t address = 0;
  uint16_t length = 0;
  bool is_text = true;
  std::string text;
  std::vector<uint8_t> bytes;
};

// The bytes for one unit, or nullopt with why (a unit's fault) when they do not fit the length.
std::optional<UnitBytes> MakeUnitBytes(const EepromPut& put, const std::string& unit_id,
                                       Fault& why);

// Why a range does not lie within the EEPROM; nullopt when it does.
std::optional<Fault> OutsideEeprom(uint32_t address, uint32_t length);
// Why a range does not stay clear of the two fields an update writes from the EEPROM file (both
// ranges named): bytes of a unit's own there would be overwritten by the update, or would
// overwrite what it wrote. nullopt when it does.
std::optional<Fault> OverUpdateFields(uint32_t address, uint32_t length);

// The unit id a unit holds: printable ASCII up to the first 0x00 or 0xFF. nullopt when there
// is none (an erased or empty field) or the bytes are not printable text.
std::optional<std::string> UnitIdText(const uint8_t* bytes, size_t length);

}  // namespace kelvo::production
