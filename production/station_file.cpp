/*
 * Reads a station file, a TOML text, into the settings, slots, per-unit bytes, firmware name and
 * record fields for one command. ReadStationFile makes a Reader, whose Parse takes the top-level
 * keys, then the command's own table over them, then the special tables. Keys meant for other
 * commands are checked as well, so a mistake in them shows up whichever command reads the file.
 * The first fault ends the read, and one in the contents names file and line. The output may be
 * partly filled by then, so it must not be used after a fault.
 */
#include "production/station_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>

#include "base/printable.h"
#include "base/sha256.h"
#include "base/system_error.h"
#include "files/safe_save.h"
#include "production/checks.h"
#include "production/read_input.h"

// Exceptions off in the parser's own interface: a result to look at, never a throw.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace kelvo::production {

namespace {

constexpr size_t kMaxStationFileBytes = 1024 * 1024;
// The commands that may have a table of their own. A restore is not among them: it takes [station]
// instead, and a key that none of these four takes is unknown, whatever restore says of it.
constexpr const char* kCommands[] = {"write", "verify", "read", "station"};

// Keys whose values are files: taken relative to the station file's folder, so that a station
// runs the same from any folder.
bool IsPathKey(const std::string& key) {
  return key == "flash" || key == "eeprom" || key == "log" || key == "backup" ||
         key == "http-token";
}

// A value as its text: strings as they are, numbers and booleans as TOML writes them.
bool ValueText(const toml::node& node, std::string& text) {
  // Integers come out in decimal, so 0x40 gives 64, and %.17g keeps enough digits to read the same
  // double back, so 2.50 gives 2.5. Dates, times, arrays and tables have no text here: text is
  // left alone and the caller words the refusal.
  if (const auto* s = node.as_string()) {
    text = s->get();
  } else if (const auto* i = node.as_integer()) {
    text = std::to_string(i->get());
  } else if (const auto* f = node.as_floating_point()) {
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", f->get());
    text = number;
  } else if (const auto* b = node.as_boolean()) {
    text = b->get() ? "true" : "false";
  } else {
    return false;
  }
  return true;
}

// Serves one read for one command. It holds the caller's use_of by reference, so it must not
// outlive that; ReadStationFile uses it as a temporary.
class Reader {
 public:
  Reader(std::string path, std::string command, const KeyUseOf& use_of)
      : path_(std::move(path)), command_(std::move(command)), use_of_(use_of) {
    // With ec, a folder that cannot be worked out is left empty instead of throwing, and Whole
    // then leaves relative paths as written.
    std::error_code ec;
    folder_ = std::filesystem::absolute(path_, ec).parent_path();
  }

  std::optional<Fault> Read(StationFileValues& out) {
    const std::string cannot = "cannot read the station file " + Printable(path_);
    std::vector<uint8_t> bytes;
    int err = CheckSteeringFile(path_);
    if (err == 0) err = ReadInput(path_, kMaxStationFileBytes, bytes);
    if (err == EFBIG) return MakeFault(FaultKind::Usage, path_, cannot + ": larger than 1 MiB");
    if (err != 0) return SystemFault(FaultKind::Usage, path_, cannot, err);
    if (std::string error = Parse(std::string(bytes.begin(), bytes.end()), out); !error.empty()) {
      return MakeFault(FaultKind::Usage, path_, std::move(error));
    }
    return std::nullopt;
  }

 private:
  // What the file's text gives the command: "" or what is wrong, behind "FILE:LINE: ".
  std::string Parse(const std::string& text, StationFileValues& out) {
    // Taken over the raw text and before parsing, so the digest is of the file as it stands,
    // comments and spacing included.
    out.sha256 = Sha256Hex(text);
    toml::parse_result parsed = toml::parse(text, path_);
    if (!parsed) {
      const toml::parse_error& e = parsed.error();
      return At(e.source().begin.line) + std::string(e.description());
    }
    const toml::table& root = parsed.table();
    // Keyed by name, so a later Take replaces an earlier setting whole. Two passes are needed
    // because toml++ walks a table in key order, not the file's: in a single one, [station] would
    // come before a top-level unit-id-from, which would then win.
    std::map<std::string, StationSetting> settings;
    // The top level first, then the command's own table over it.
    for (const auto& [key, node] : root) {
      const std::string name(key.str());
      const unsigned line = key.source().begin.line;
      if (name == "record" || name == "slot" || name == "eeprom-put" || name == "firmware" ||
          IsCommand(name)) {
        continue;
      }
      if (std::string error = Take(settings, name, node, line, false); !error.empty()) return error;
    }
    for (const auto& [key, node] : root) {
      const std::string name(key.str());
      if (!IsCommand(name)) continue;
      const toml::table* table = node.as_table();
      if (!table) return At(key.source().begin.line) + "'" + name + "' is a table: [" + name + "]";
      for (const auto& [sub_key, sub_node] : *table) {
        const std::string sub(sub_key.str());
        if (std::string error =
                Take(settings, sub, sub_node, sub_key.source().begin.line,
                     name == command_ || (command_ == "restore" && name == "station"), name);
            !error.empty()) {
          return error;
        }
      }
    }
    // False flags are dropped only now, after both passes: a false in the command's table has
    // first to replace a true from the top level. values[0] exists for a flag, since Take lets
    // only a single true or false through.
    for (auto& [key, setting] : settings) {
      // A flag set false is the option not given.
      if (setting.use == KeyUse::Flag && setting.values[0] != "true") continue;
      out.settings.push_back(std::move(setting));
    }
    if (std::string error = Records(root, out); !error.empty()) return error;
    if (std::string error = Firmware(root, out); !error.empty()) return error;
    if (std::string error = UnitBytes(root, out); !error.empty()) return error;
    return Slots(root, out);
  }

  static bool IsCommand(const std::string& name) {
    return std::find(std::begin(kCommands), std::end(kCommands), name) != std::end(kCommands);
  }

  std::string At(unsigned line) const {
    return Printable(path_) + ":" + std::to_string(line) + ": ";
  }

  // One key: checked against every command, kept when this command takes it. section: the
  // command table it stands in, or "" for the top level.
  std::string Take(std::map<std::string, StationSetting>& settings, const std::string& key,
                   const toml::node& node, unsigned line, bool mine,
                   const std::string& section = {}) {
    const std::string where = At(line);
    KeyUse use = KeyUse::Unknown;
    // At the top level the key is looked up in each command, in a section only in that one. The
    // last command that takes it sets use, so a key has to be of the same kind, flag or value,
    // wherever it is known.
    for (const char* command : kCommands) {
      if (!section.empty() && section != command) continue;
      const KeyUse u = use_of_(command, key);
      if (u == KeyUse::Flag || u == KeyUse::Value) use = u;
    }
    if (use == KeyUse::Unknown) {
      return where + "unknown key '" + Printable(key) + "'" +
             (section.empty() ? std::string() : " for kelvo-flash " + section);
    }
    StationSetting setting;
    setting.key = key;
    setting.use = use;
    setting.where = where;
    if (const auto* array = node.as_array()) {
      // An array becomes several values of one key, each of them plain. The flag test below
      // refuses an array even with a single true in it.
      for (const toml::node& item : *array) {
        std::string text;
        if (!ValueText(item, text)) return where + "'" + key + "' holds a table or an array";
        setting.values.push_back(text);
      }
    } else {
      std::string text;
      if (!ValueText(node, text)) return where + "'" + key + "' is a table: a value is wanted";
      setting.values.push_back(text);
    }
    if (use == KeyUse::Flag && (!node.is_boolean() || setting.values.size() != 1)) {
      return where + "'" + key + "' is true or false";
    }
    if (IsPathKey(key)) {
      for (std::string& value : setting.values) value = Whole(value);
    }
    // Checked here too, so that the refusal names the file and the line.
    if (key == "unit-id-from" && setting.values.size() == 1) {
      Fault why;
      if (!ParseUnitIdFrom(setting.values[0], why)) return where + "unit-id-from: " + why.text;
    }
    if (key == "unit-id-pattern" && setting.values.size() == 1) {
      if (const auto why = UnitIdPatternFault(setting.values[0])) {
        return where + "unit-id-pattern " + why->text;
      }
    }
    // A top-level key that this command does not take belongs to another command. The top
    // level's flash and eeprom are the firmware to send: a read-out, which writes its files,
    // takes its own from [read] only, never the firmware's names.
    const KeyUse here = use_of_(command_, key);
    const bool firmware = command_ == "read" && (key == "flash" || key == "eeprom");
    // A restore runs where the station ran: it takes the [station] keys that it has.
    const bool takes = here == KeyUse::Flag || here == KeyUse::Value;
    // What is not kept has still passed the checks above: for write, a top-level key that only
    // station takes ends here without a fault.
    if (section.empty() ? takes && !firmware : mine && takes) {
      settings[key] = std::move(setting);
    }
    return {};
  }

  // A path relative to the station file's folder; "-" (standard output) and "" stay.
  std::string Whole(const std::string& value) const {
    // With the station file in /srv/line, fw/a.hex becomes /srv/line/fw/a.hex, while /tmp/a.hex
    // stays. The value is not looked up on disk, so a missing file is not noticed here.
    if (value.empty() || value == "-") return value;
    const std::filesystem::path p(value);
    if (p.is_absolute() || folder_.empty()) return value;
    return (folder_ / p).string();
  }

  // [firmware]: the release's name and version, for the screens and the records (its files'
  // pins stay the top level's flash-sha256 and eeprom-sha256).
  std::string Firmware(const toml::table& root, StationFileValues& out) const {
    const toml::node* node = root.get("firmware");
    if (!node) return {};
    const toml::table* table = node->as_table();
    if (!table) return At(node->source().begin.line) + "'firmware' is a table: [firmware]";
    for (const auto& [key, value] : *table) {
      const std::string name(key.str());
      const unsigned line = key.source().begin.line;
      std::string text;
      if (name != "name" && name != "version") {
        return At(line) + "[firmware] takes name and version, not '" + Printable(name) + "'";
      }
      // Only a quoted string will do, not the numbers ValueText would take: version = 1.10 without
      // quotes would be the number 1.1. Text that Printable would change is refused, so the name
      // can be shown as it is.
      if (!value.is_string() || !ValueText(value, text) || text.empty() ||
          Printable(text) != text) {
        return At(line) + "[firmware] " + name + " is printable text";
      }
      (name == "name" ? out.firmware_name : out.firmware_version) = text;
    }
    return {};
  }

  std::string Records(const toml::table& root, StationFileValues& out) const {
    const toml::node* node = root.get("record");
    if (!node) return {};
    const toml::table* table = node->as_table();
    if (!table) return At(node->source().begin.line) + "'record' is a table: [record]";
    // The line goes along as a sort key, because the table is walked in key order; it is dropped
    // once the fields are sorted.
    std::vector<std::pair<unsigned, std::pair<std::string, std::string>>> fields;
    for (const auto& [key, value] : *table) {
      std::string text;
      if (!ValueText(value, text)) {
        return At(key.source().begin.line) + "[record] '" + Printable(std::string(key.str())) +
               "' is text, a number or true or false";
      }
      // One source for who ran a unit: the operator signed in when it started.
      if (key.str() == "operator") {
        return At(key.source().begin.line) +
               "[record] 'operator' is the signed-in operator's: sign in on the page or with a "
               "line 'operator NAME' (one-shot commands take --operator NAME)";
      }
      fields.push_back({key.source().begin.line, {std::string(key.str()), text}});
    }
    // In the file's order, which a reader of the records expects.
    std::sort(fields.begin(), fields.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& field : fields) out.record_fields.push_back(std::move(field.second));
    return {};
  }

  // [[eeprom-put]]: address, length, and text or hex. Taken by write, verify and station.
  std::string UnitBytes(const toml::table& root, StationFileValues& out) const {
    const toml::node* node = root.get("eeprom-put");
    if (!node) return {};
    const toml::array* tables = node->as_array();
    if (!tables || !tables->is_array_of_tables()) {
      return At(node->source().begin.line) + "the per-unit bytes are tables: [[eeprom-put]]";
    }
    std::vector<EepromPut> puts;
    for (const toml::node& item : *tables) {
      const toml::table& table = *item.as_table();
      const std::string where = At(table.source().begin.line) + "[[eeprom-put]] ";
      EepromPut put;
      bool text = false;
      bool hex = false;
      // -1 stands for a key not given; a negative number in the file is refused the same way.
      int64_t address = -1;
      int64_t length = -1;
      for (const auto& [key, value] : table) {
        const std::string name(key.str());
        const std::string at = At(key.source().begin.line) + "[[eeprom-put]] '" + name + "' ";
        if (name == "address" || name == "length") {
          const auto* number = value.as_integer();
          if (!number) return at + "is a number";
          (name == "address" ? address : length) = number->get();
        } else if (name == "text") {
          const auto* t = value.as_string();
          if (!t) return at + "is a text";
          put.text = t->get();
          text = true;
        } else if (name == "hex") {
          const auto* h = value.as_string();
          if (!h) return at + "is a text of hex digits";
          if (!HexBytes(h->get(), put.bytes)) return at + "is pairs of hex digits, e.g. \"0A1B\"";
          hex = true;
        } else {
          return At(key.source().begin.line) + "unknown key '" + Printable(name) +
                 "' in [[eeprom-put]] (address, length, text, hex)";
        }
      }
      if (address < 0 || length < 0) return where + "needs an address and a length";
      // Equal when both are given or neither is. The flags record that the key is there, so an
      // empty text counts as given.
      if (text == hex) return where + "needs either a text or hex";
      // Tested on the 64-bit numbers, before they are narrowed: cut to 16 bits, address 0x10040
      // would become 0x0040.
      if (address > 0xFFFF || length > 0xFFFF) return where + "is not within the EEPROM";
      const auto first = static_cast<uint32_t>(address);
      const auto size = static_cast<uint32_t>(length);
      if (const auto why = OutsideEeprom(first, size)) return where + why->text;
      if (const auto why = OverUpdateFields(first, size)) return where + why->text;
      put.address = static_cast<uint16_t>(address);
      put.length = static_cast<uint16_t>(length);
      put.is_text = text;
      // What does not depend on the unit is checked now, before any unit is touched.
      Fault why;
      // Hex, and a text without {unit_id}, give the same bytes for every unit, so an empty id will
      // do for this trial, whose result is dropped. A text with {unit_id} has to wait for an
      // actual id, as its length depends on it.
      if (!(text && put.text.find("{unit_id}") != std::string::npos) &&
          !MakeUnitBytes(put, "", why)) {
        return where + why.text;
      }
      for (const EepromPut& other : puts) {
        // Half-open ranges, added as int so that the sums cannot wrap: 8 bytes at 16 end at 24, so
        // a field at 24 may follow, while one at 23 overlaps. Each new field is compared with
        // those before it, which covers every pair.
        if (put.address < other.address + other.length &&
            other.address < put.address + put.length) {
          return where + "overlaps the bytes at address " + std::to_string(other.address);
        }
      }
      puts.push_back(std::move(put));
    }
    // A read-out sends no per-unit bytes, so it gets none, though its file is checked the same.
    if (command_ != "read") out.unit_bytes = std::move(puts);
    return {};
  }

  static bool HexBytes(const std::string& text, std::vector<uint8_t>& bytes) {
    // The whole text is checked before any conversion, so std::stoul meets only pairs of hex
    // digits and cannot throw. 0A1B gives the bytes 0x0A and 0x1B; on a refusal bytes is left
    // alone.
    if (text.empty() || text.size() % 2 != 0 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return true;
  }

  std::string Slots(const toml::table& root, StationFileValues& out) const {
    const toml::node* node = root.get("slot");
    if (!node) return {};
    const toml::array* slots = node->as_array();
    if (!slots || !slots->is_array_of_tables()) {
      return At(node->source().begin.line) + "the slots are tables: [[slot]]";
    }
    for (const toml::node& item : *slots) {
      const toml::table& slot = *item.as_table();
      const std::string where = At(slot.source().begin.line);
      StationSlot s;
      for (const auto& [key, value] : slot) {
        const std::string name(key.str());
        const auto* text = value.as_string();
        if (name != "name" && name != "port") {
          return At(key.source().begin.line) + "unknown key '" + Printable(name) +
                 "' in [[slot]] (name, port)";
        }
        if (!text || text->get().empty()) {
          return At(key.source().begin.line) + "[[slot]] '" + name + "' is a text, not empty";
        }
        (name == "name" ? s.name : s.port) = text->get();
      }
      if (s.name.empty() || s.port.empty()) return where + "a [[slot]] needs a name and a port";
      // A scan names its slot by its first word, in any case, and a few words are the
      // station's own commands.
      const auto lower = [](std::string text) {
        // The cast matters: std::tolower is undefined for a negative char other than EOF.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
      };
      if (UnitIdFault(s.name)) {
        return where + "a slot's name is one word of printable ASCII, not " + Printable(s.name);
      }
      for (const char* reserved : {"operator", "restore", "end"}) {
        if (lower(s.name) == reserved) {
          return where + "'" + Printable(s.name) +
                 "' is a station command: name the slot otherwise";
        }
      }
      // out.slots holds the slots taken so far, so the second of two equal names is the one
      // refused; A1 and a1 are equal.
      for (const StationSlot& other : out.slots) {
        if (lower(other.name) == lower(s.name)) {
          return where + "two slots are named " + Printable(s.name);
        }
      }
      out.slots.push_back(std::move(s));
    }
    return {};
  }

  std::string path_;
  std::string command_;
  const KeyUseOf& use_of_;
  std::filesystem::path folder_;
};

}  // namespace

std::optional<EepromField> ParseUnitIdFrom(const std::string& text, Fault& why) {
  const auto number = [](const std::string& word, uint32_t& value) {
    // At most 8 characters, so the value stays within 32 bits: up to 99999999 in decimal, 0xFFFFFF
    // in hex. A leading zero does not mean octal: 010 is ten.
    if (word.empty() || word.size() > 8) return false;
    const bool hex = word.rfind("0x", 0) == 0 || word.rfind("0X", 0) == 0;
    const std::string digits = hex ? word.substr(2) : word;
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                              std::string::npos) {
      return false;
    }
    value = static_cast<uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10));
    return true;
  };
  // 7 is the length of the prefix. In eeprom:0x40:16 the second colon is at 11, so the address is
  // the 4 characters from 7, giving 64, and the length is the rest, giving 16. A text shorter than
  // the prefix fails the tests that come before substr, which would throw on it. A third colon
  // lands in the length and fails there as a digit.
  const size_t colon = text.find(':', 7);
  uint32_t address = 0;
  uint32_t length = 0;
  if (text.rfind("eeprom:", 0) != 0 || colon == std::string::npos ||
      !number(text.substr(7, colon - 7), address) || !number(text.substr(colon + 1), length)) {
    why =
        MakeFault(FaultKind::Usage, text,
                  "is eeprom:ADDRESS:LENGTH (e.g. eeprom:0x40:16), not '" + Printable(text) + "'");
    return std::nullopt;
  }
  if (auto outside = OutsideEeprom(address, length)) {
    why = std::move(*outside);
    return std::nullopt;
  }
  if (auto over = OverUpdateFields(address, length)) {
    why = std::move(*over);
    return std::nullopt;
  }
  if (length > kMaxUnitIdLength) {
    why = MakeFault(FaultKind::Usage, text,
                    "a unit id is up to " + std::to_string(kMaxUnitIdLength) + " bytes");
    return std::nullopt;
  }
  // The casts to 16 bits rely on OutsideEeprom having refused a field past the end of the EEPROM.
  return EepromField{static_cast<uint16_t>(address), static_cast<uint16_t>(length)};
}

std::optional<Fault> ReadStationFile(const std::string& path, const std::string& command,
                                     const KeyUseOf& use_of, StationFileValues& out) {
  return Reader(path, command, use_of).Read(out);
}

}  // namespace kelvo::production
