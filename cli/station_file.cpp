/*
 * Reads a station file, which is TOML, into the arguments, record fields and slots for one
 * command. Reader gathers the top-level keys and then the command's own table in a map, writes
 * that map out as --key value arguments, and goes on to [record] and [[slot]]. Errors travel as
 * text, with an empty string for success, and the first one ends the reading. By then out may
 * already hold arguments or slots, so a caller may use it only after an empty result.
 */
#include "cli/station_file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "base/printable.h"
#include "base/system_error.h"
#include "cli/read_input.h"
#include "files/safe_save.h"

// Exceptions off in the parser's own interface: a result to look at, never a throw.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace kelvo::cli {

namespace {

constexpr size_t kMaxStationFileBytes = 1024 * 1024;
// These are both the command tables the file may have and the commands that each top-level key is
// checked against. The table of a command not listed here would go through Take as an ordinary
// key.
constexpr const char* kCommands[] = {"write", "verify", "read", "station"};

// Keys whose values are files: taken relative to the station file's folder, so that a station
// runs the same from any folder.
bool IsPathKey(const std::string& key) {
  return key == "flash" || key == "eeprom" || key == "log" || key == "backup";
}

// A value as its text: strings as they are, numbers and booleans as TOML writes them.
bool ValueText(const toml::node& node, std::string& text) {
  if (const auto* s = node.as_string()) {
    text = s->get();
  } else if (const auto* i = node.as_integer()) {
    text = std::to_string(i->get());
  } else if (const auto* f = node.as_floating_point()) {
    char number[64];
    // 17 significant digits are enough to read the same double back: 0.5 gives 0.5, and 0.1 gives
    // 0.10000000000000001.
    std::snprintf(number, sizeof number, "%.17g", f->get());
    text = number;
  } else if (const auto* b = node.as_boolean()) {
    text = b->get() ? "true" : "false";
  } else {
    // Tables, arrays and TOML's dates and times end here, with text left untouched.
    return false;
  }
  return true;
}

struct Setting {
  std::vector<std::string> values;
  KeyUse use = KeyUse::Value;
};

class Reader {
 public:
  Reader(std::string path, std::string command, const KeyUseOf& use_of)
      : path_(std::move(path)), command_(std::move(command)), use_of_(use_of) {
    // With an error code, absolute reports a failure instead of throwing; folder_ is then empty
    // and Whole leaves relative paths as they are. The body uses path_, as path has been moved
    // from.
    std::error_code ec;
    folder_ = std::filesystem::absolute(path_, ec).parent_path();
  }

  std::string Read(StationFileValues& out) {
    if (const int err = CheckSteeringFile(path_); err != 0) {
      return "cannot read the station file " + Printable(path_) + ": " + FileErrorText(err);
    }
    std::vector<uint8_t> bytes;
    if (const int err = ReadInput(path_, kMaxStationFileBytes, bytes); err != 0) {
      return "cannot read the station file " + Printable(path_) + ": " +
             (err == EFBIG ? "larger than 1 MiB" : FileErrorText(err));
    }
    const std::string text(bytes.begin(), bytes.end());
    toml::parse_result parsed = toml::parse(text, path_);
    if (!parsed) {
      const toml::parse_error& e = parsed.error();
      return At(e.source().begin.line) + std::string(e.description());
    }
    const toml::table& root = parsed.table();
    std::map<std::string, Setting> settings;
    // The top level first, then the command's own table over it.
    for (const auto& [key, node] : root) {
      const std::string name(key.str());
      const unsigned line = key.source().begin.line;
      if (name == "record" || name == "slot" || IsCommand(name)) continue;
      if (std::string error = Take(settings, name, node, line, false); !error.empty()) return error;
    }
    // A pass of its own, because the root iterates sorted by key: in a single pass a top-level key
    // could come after the command's table and replace its value. Other commands' tables are
    // checked too, so an unknown key in [verify] also stops a write.
    for (const auto& [key, node] : root) {
      const std::string name(key.str());
      if (!IsCommand(name)) continue;
      const toml::table* table = node.as_table();
      if (!table) return At(key.source().begin.line) + "'" + name + "' is a table: [" + name + "]";
      for (const auto& [sub_key, sub_node] : *table) {
        const std::string sub(sub_key.str());
        if (std::string error =
                Take(settings, sub, sub_node, sub_key.source().begin.line, name == command_, name);
            !error.empty()) {
          return error;
        }
      }
    }
    for (auto& [key, setting] : settings) {
      // Take has made sure that a flag has exactly one value. False gives no argument, so a false
      // in the command's table cancels a true at the top level.
      if (setting.use == KeyUse::Flag) {
        if (setting.values[0] == "true") out.args.push_back("--" + key);
        continue;
      }
      // An array repeats the option: values a and b under key k give --k a --k b, and an empty
      // array gives nothing.
      for (const std::string& value : setting.values) {
        out.args.push_back("--" + key);
        out.args.push_back(value);
      }
    }
    if (std::string error = Records(root, out); !error.empty()) return error;
    return Slots(root, out);
  }

 private:
  static bool IsCommand(const std::string& name) {
    return std::find(std::begin(kCommands), std::end(kCommands), name) != std::end(kCommands);
  }

  std::string At(unsigned line) const {
    return Printable(path_) + ":" + std::to_string(line) + ": ";
  }

  // One key: checked against every command, kept when this command takes it. section: the
  // command table it stands in, or "" for the top level.
  std::string Take(std::map<std::string, Setting>& settings, const std::string& key,
                   const toml::node& node, unsigned line, bool mine,
                   const std::string& section = {}) {
    const std::string where = At(line);
    KeyUse use = KeyUse::Unknown;
    // In a section only that command is asked. At the top level one command that takes the key is
    // enough, and the last such in kCommands settles whether it is a flag or a value.
    for (const char* command : kCommands) {
      if (!section.empty() && section != command) continue;
      const KeyUse u = use_of_(command, key);
      if (u == KeyUse::Flag || u == KeyUse::Value) use = u;
    }
    if (use == KeyUse::Unknown) {
      return where + "unknown key '" + Printable(key) + "'" +
             (section.empty() ? std::string() : " for kelvo-flash " + section);
    }
    Setting setting;
    setting.use = use;
    if (const auto* array = node.as_array()) {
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
    // The text cannot tell the boolean true from the string "true", so the node's own type is
    // tested. Read relies on this when it looks at values[0].
    if (use == KeyUse::Flag && (!node.is_boolean() || setting.values.size() != 1)) {
      return where + "'" + key + "' is true or false";
    }
    if (IsPathKey(key)) {
      for (std::string& value : setting.values) value = Whole(value);
    }
    // A top-level key that this command does not take belongs to another command. The top
    // level's flash and eeprom are the firmware to send: a read-out, which writes its files,
    // takes its own from [read] only, never the firmware's names.
    const KeyUse here = use_of_(command_, key);
    const bool firmware = command_ == "read" && (key == "flash" || key == "eeprom");
    // Here mine counts only inside a section. The assignment replaces the whole setting, so a list
    // in the command's table takes the place of the top level's list instead of adding to it.
    if (section.empty() ? (here == KeyUse::Flag || here == KeyUse::Value) && !firmware : mine) {
      settings[key] = std::move(setting);
    }
    return {};
  }

  // A path relative to the station file's folder; "-" (standard output) and "" stay.
  std::string Whole(const std::string& value) const {
    if (value.empty() || value == "-") return value;
    const std::filesystem::path p(value);
    // Paths are joined as written, without resolving dots: with the station file in /line,
    // fw/a.hex becomes /line/fw/a.hex and ../a.hex becomes /line/../a.hex.
    if (p.is_absolute() || folder_.empty()) return value;
    return (folder_ / p).string();
  }

  std::string Records(const toml::table& root, StationFileValues& out) const {
    const toml::node* node = root.get("record");
    if (!node) return {};
    const toml::table* table = node->as_table();
    if (!table) return At(node->source().begin.line) + "'record' is a table: [record]";
    std::vector<std::pair<unsigned, std::pair<std::string, std::string>>> fields;
    for (const auto& [key, value] : *table) {
      std::string text;
      if (!ValueText(value, text)) {
        return At(key.source().begin.line) + "[record] '" + Printable(std::string(key.str())) +
               "' is text, a number or true or false";
      }
      fields.push_back({key.source().begin.line, {std::string(key.str()), text}});
    }
    // In the file's order, which a reader of the records expects.
    std::sort(fields.begin(), fields.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& field : fields) out.record_fields.push_back(std::move(field.second));
    return {};
  }

  std::string Slots(const toml::table& root, StationFileValues& out) const {
    const toml::node* node = root.get("slot");
    if (!node) return {};
    const toml::array* slots = node->as_array();
    // An empty array is refused as well, because it does not count as an array of tables. This
    // check is what lets each item be dereferenced as a table below.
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
      // Only names are compared, exactly and against the slots already in out; CheckStation in
      // cli/station_run.cpp looks for shared ports.
      for (const StationSlot& other : out.slots) {
        if (other.name == s.name) return where + "two slots are named " + Printable(s.name);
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

// Reader keeps use_of by reference, so it must not outlive this call.
std::string ReadStationFile(const std::string& path, const std::string& command,
                            const KeyUseOf& use_of, StationFileValues& out) {
  return Reader(path, command, use_of).Read(out);
}

}  // namespace kelvo::cli
