#include "production/unit_bytes.h"

#include <cstdio>

#include "jobs/jobs.h"
#include "link/port.h"

namespace kelvo::production {

namespace {

constexpr std::string_view kUnitIdField = "{unit_id}";

std::string Range(uint32_t address, uint32_t length) {
  char text[64];
  std::snprintf(text, sizeof text, "EEPROM 0x%03X, %u bytes", address, length);
  return text;
}

}  // namespace

std::optional<UnitBytes> MakeUnitBytes(const EepromPut& put, const std::string& unit_id,
                                       Fault& why) {
  UnitBytes out;
  out.address = put.address;
  if (!put.is_text) {
    out.bytes = put.bytes;
  } else {
    std::string text = put.text;
    for (size_t at = text.find(kUnitIdField); at != std::string::npos;
         at = text.find(kUnitIdField, at + unit_id.size())) {
      text.replace(at, kUnitIdField.size(), unit_id);
    }
    out.bytes.assign(text.begin(), text.end());
  }
  if (out.bytes.size() > put.length) {
    why = MakeFault(FaultKind::Unit, unit_id,
                    Range(put.address, put.length) + ": " + std::to_string(out.bytes.size()) +
                        " bytes do not fit");
    return std::nullopt;
  }
  out.bytes.resize(put.length, 0x00);
  return out;
}

std::optional<Fault> OutsideEeprom(uint32_t address, uint32_t length) {
  if (length > 0 && address < EepromSize && length <= EepromSize - address) return std::nullopt;
  return MakeFault(
      FaultKind::Usage, "",
      Range(address, length) + ": not within the " + std::to_string(EepromSize) + "-byte EEPROM");
}

std::optional<Fault> OverUpdateFields(uint32_t address, uint32_t length) {
  for (const EepromField& f : PartialEepromFields) {
    if (address < f.address + f.length && f.address < address + length) {
      return MakeFault(FaultKind::Usage, "",
                       Range(address, length) + " overlaps " + Range(f.address, f.length) +
                           ", a field the update writes from the EEPROM file");
    }
  }
  return std::nullopt;
}

std::optional<std::string> UnitIdText(const uint8_t* bytes, size_t length) {
  std::string id;
  for (size_t i = 0; i < length && bytes[i] != 0x00 && bytes[i] != 0xFF; ++i) {
    if (bytes[i] < 0x20 || bytes[i] > 0x7E) return std::nullopt;
    id.push_back(static_cast<char>(bytes[i]));
  }
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace kelvo::production
