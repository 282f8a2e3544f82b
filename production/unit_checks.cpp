#include "production/unit_checks.h"

#include <cerrno>
#include <cstdio>

#include "base/printable.h"
#include "production/unit_id_pattern.h"

namespace kelvo::production {

ReadFirstPlan PlanAfterRead(const RunOptions& o, const std::string& scanned,
                            const std::vector<EepromBytesRead>& read, const std::string& port,
                            const std::string& backup_slot, BackupFiles* backup) {
  ReadFirstPlan plan;
  const EepromField at = o.unit_id_from;
  const auto id =
      read.size() == 1 && read[0].address == at.address && read[0].bytes.size() == at.length
          ? UnitIdText(read[0].bytes.data(), read[0].bytes.size())
          : std::nullopt;
  if (!id) {
    char where[64];
    std::snprintf(where, sizeof where, "EEPROM 0x%03X, %u bytes", at.address, at.length);
    plan.refusal = std::string("the unit holds no unit id at ") + where;
    return plan;
  }
  if (!scanned.empty() && *id != scanned) {
    plan.refusal =
        "the unit holds unit id " + Printable(*id) + ", not " + Printable(scanned) + " as scanned";
    return plan;
  }
  plan.unit_id = *id;  // the record's, also when the rules refuse it
  if (const auto refused = UnitIdRefusal(o, *id)) {
    plan.refusal = refused->text;
    return plan;
  }
  for (const EepromPut& put : o.unit_bytes) {
    Fault why;
    auto bytes = MakeUnitBytes(put, *id, why);
    if (!bytes) {
      plan.refusal = why.text;
      return plan;
    }
    plan.unit_bytes.push_back(std::move(*bytes));
  }
  if (backup) {
    *backup = BackupNames(o.backup_dir, backup_slot, port, *id);
    Faults faults;
    if (!CheckBackup(*backup, faults)) {
      plan.refusal = faults.Joined();
      return plan;
    }
    plan.backup_flash_path = backup->flash;
    plan.backup_eeprom_path = backup->eeprom;
  }
  return plan;
}

namespace {

// Characters no unit id holds, whatever its pattern: blanks and controls, and the invisible
// format characters (soft hyphen, zero-width, joiners, bidirectional marks and controls, the
// byte-order mark).
bool NeverInAnId(uint32_t code) {
  return code <= 0x20 || (code >= 0x7F && code <= 0xA0) || code == 0xAD || code == 0x061C ||
         code == 0x180E || (code >= 0x2000 && code <= 0x200F) ||
         (code >= 0x2028 && code <= 0x202F) || (code >= 0x205F && code <= 0x206F) ||
         code == 0x3000 || code == 0xFEFF || (code >= 0xFFF9 && code <= 0xFFFB);
}

}  // namespace

std::optional<Fault> UnitIdFault(const std::string& unit_id, bool ascii_only) {
  // By characters, so that the position and the code are those a person sees: a look-alike
  // (a zero-width space, a bidirectional control, an accented letter) is named, not hidden.
  size_t position = 0;
  for (size_t i = 0; i < unit_id.size(); ++position) {
    const auto byte = static_cast<unsigned char>(unit_id[i]);
    uint32_t code = byte;
    size_t length = 1;
    bool utf8 = byte < 0x80;
    if (byte >= 0xC2 && byte < 0xF5) {
      length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
      code = byte & (0x7F >> length);
      utf8 = i + length <= unit_id.size();
      for (size_t k = 1; k < length && i + k < unit_id.size(); ++k) {
        const auto next = static_cast<unsigned char>(unit_id[i + k]);
        utf8 = utf8 && (next & 0xC0) == 0x80;
        code = code << 6 | (next & 0x3F);
      }
    }
    const bool taken = ascii_only ? byte >= 0x21 && byte <= 0x7E : utf8 && !NeverInAnId(code);
    if (taken) {
      i += length;
      continue;
    }
    char text[112];
    if (ascii_only) {
      std::snprintf(text, sizeof text,
                    "character %zu is U+%04X; a unit id is printable ASCII (0x21 to 0x7E)",
                    position + 1, code);
    } else if (!utf8) {
      std::snprintf(text, sizeof text, "character %zu is the byte 0x%02X, which is not UTF-8",
                    position + 1, byte);
    } else {
      std::snprintf(text, sizeof text,
                    "character %zu is U+%04X, a blank, control or invisible character, which no "
                    "unit id holds",
                    position + 1, code);
    }
    return MakeFault(FaultKind::Unit, unit_id, text);
  }
  return std::nullopt;
}

std::optional<Fault> OperatorNameFault(const std::string& name) {
  const auto fault = [&name](std::string text) {
    return MakeFault(FaultKind::Usage, name, std::move(text));
  };
  if (name.empty()) return fault("an operator's name is not empty");
  if (name.size() > 64) return fault("an operator's name is up to 64 bytes");
  // Words with single spaces between them, as a badge reader or a hand gives them; in each,
  // what a unit id under a pattern may hold (any letter, nothing invisible).
  size_t start = 0;
  for (;;) {
    const size_t end = name.find(' ', start);
    const std::string word = name.substr(start, end - start);
    if (word.empty()) return fault("an operator's name is words with single spaces between them");
    if (const auto why = UnitIdFault(word, false)) {
      return fault("an operator's name: in '" + Printable(word) + "', " + why->text);
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

std::optional<Fault> UnitIdRefusal(const RunOptions& o, const std::string& unit_id) {
  const bool pattern = !o.unit_id_pattern.empty();
  const auto fault = [&unit_id](std::string text) {
    return MakeFault(FaultKind::Unit, unit_id, std::move(text));
  };
  if (unit_id.size() > kMaxUnitIdLength) {
    return fault("not a unit id (up to " + std::to_string(kMaxUnitIdLength) +
                 " characters): " + Printable(unit_id));
  }
  if (const auto why = UnitIdFault(unit_id, !pattern)) {
    return fault("not a unit id: " + Printable(unit_id) + ": " + why->text);
  }
  // The pattern itself was checked as the options were read.
  if (pattern && !MatchesUnitIdPattern(o.unit_id_pattern, unit_id)) {
    return fault("not a unit id of this line: " + Printable(unit_id) +
                 " does not match the unit-id pattern " + Printable(o.unit_id_pattern));
  }
  return std::nullopt;
}

bool CheckUnitId(const RunOptions& o, const std::string& unit_id, Faults& faults) {
  if (unit_id.empty()) {
    if (o.unit_id_from.length > 0) return true;  // its bytes are checked once it is read
    for (const EepromPut& put : o.unit_bytes) {
      if (put.is_text && put.text.find("{unit_id}") != std::string::npos) {
        faults.Add(MakeFault(FaultKind::Unit, unit_id,
                             "the per-unit bytes hold {unit_id}: give the unit id (--unit-id, a "
                             "scan) or unit-id-from"));
        return false;
      }
    }
    return true;
  }
  if (auto refused = UnitIdRefusal(o, unit_id)) {
    faults.Add(std::move(*refused));
    return false;
  }
  for (const EepromPut& put : o.unit_bytes) {
    Fault why;
    if (!MakeUnitBytes(put, unit_id, why)) {
      why.text = "unit " + Printable(unit_id) + ": " + why.text;
      faults.Add(std::move(why));
      return false;
    }
  }
  return true;
}

}  // namespace kelvo::production
