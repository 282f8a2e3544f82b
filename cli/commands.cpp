#include "cli/commands.h"

#include <zlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "base/prefault.h"
#include "base/printable.h"
#include "base/system_error.h"
#include "cli/device_job.h"
#include "cli/signals.h"
#include "cli/station_run.h"
#include "cli/system.h"
#include "files/safe_save.h"
#include "hex/hex_file.h"
#include "jobs/job_log.h"
#include "link/port_list.h"
#include "production/json.h"
#include "production/read_input.h"
#include "production/station_file.h"

namespace kelvo::cli {

namespace {

// capacity is both the size of the image buffer and the length the CRC covers; an empty bin_out
// means that no raw copy is written.
struct InspectOptions {
  std::string file;
  uint32_t capacity = FlashSize;
  std::string bin_out;
};

struct PortsOptions {
  bool json = false;
};

struct Bin2HexOptions {
  std::string in;
  std::string out;
};

void PrintResult(HexResult r) {
  std::cout << "result: " << HexResultName(r) << " (" << static_cast<int>(r) << ")\n";
}

int RunInspect(const InspectOptions& o) {
  InstallStopSignals();
  std::vector<uint8_t> image;
  image.reserve(o.capacity);
  PrefaultForWrite(image.data(), image.capacity());
  image.resize(o.capacity);
  uint32_t size = o.capacity;
  HexLoadInfo info;
  // Read once (a pipe gives its bytes once), for the image and for the digest a station file's
  // pin compares.
  std::vector<uint8_t> bytes;
  const bool read = ReadInput(o.file, kMaxInputBytes, bytes) == 0;
  const HexResult r = read ? ReadHexBytes(size, bytes.data(), bytes.size(), image.data(), &info)
                           : ReadHexFile(size, o.file, image.data(), &info);  // says why not
  PrintResult(r);
  if (IsHexError(r)) {
    // Nothing was loaded: a size and a CRC would describe an empty image, not the file.
    std::cerr << "kelvo-flash: cannot read " << Printable(o.file) << ": "
              << FileErrorText(info.error_number) << "\n";
    return kExitFailed;
  }
  if (!info.loaded_data) {
    std::cerr << "kelvo-flash: " << Printable(o.file)
              << ": holds no data (an empty file, or not Intel HEX)\n";
  }
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), image.data(), static_cast<uInt>(image.size()));
  std::cout << "size: " << size << "\n";
  char crc_text[16];
  std::snprintf(crc_text, sizeof crc_text, "%08lx", static_cast<unsigned long>(crc));
  std::cout << "crc32: " << crc_text << "\n";
  // The file's own bytes, as flash-sha256 and eeprom-sha256 take them.
  if (read) std::cout << "sha256: " << Sha256Hex(bytes) << "\n";
  if (!o.bin_out.empty()) {
    // The same safe save as every other file this program writes; a raw image made from a HEX
    // file for a look or a comparison need not wait for the disk.
    int err = 0;
    std::string left_behind;
    const SaveResult saved = SaveFileSafely(
        o.bin_out,
        [&](const ByteWriter& write) {
          return write(reinterpret_cast<const char*>(image.data()), image.size());
        },
        &err, [] { return StopRequested(); }, /*durable=*/false, /*replace=*/true, &left_behind);
    if (saved != SaveResult::Ok) {
      std::cerr << "kelvo-flash: cannot write " << Printable(o.bin_out) << ": "
                << FileErrorText(err) << LeftBehindText(left_behind) << "\n";
      return kExitFailed;
    }
  }
  return r == HexResult::Ok && info.loaded_data ? kExitOk : kExitFailed;
}

int RunBin2Hex(const Bin2HexOptions& o) {
  InstallStopSignals();
  std::vector<uint8_t> data;
  const int err = ReadInput(o.in, kMaxInputBytes, data);
  if (err == EINTR) return StoppedStatus();
  if (err == EFBIG) {
    std::cerr << "kelvo-flash: " << Printable(o.in) << ": larger than "
              << kMaxInputBytes / (1024 * 1024)
              << " MiB, far beyond any image of this instrument\n";
    return kExitFailed;
  }
  if (err != 0) {
    std::cerr << "kelvo-flash: cannot read " << Printable(o.in) << ": " << FileErrorText(err)
              << "\n";
    return kExitFailed;
  }
  int write_error = 0;
  std::string left_behind;
  const HexResult r = WriteHexFile(
      data.data(), o.out, static_cast<uint32_t>(data.size()), &write_error,
      [] { return StopRequested(); }, &left_behind);
  if (r != HexResult::Ok && write_error == EINTR && StopRequested()) return StoppedStatus();
  PrintResult(r);
  if (r != HexResult::Ok) {
    std::cerr << "kelvo-flash: " << Printable(o.out) << ": " << FileErrorText(write_error)
              << LeftBehindText(left_behind) << "\n";
  }
  return r == HexResult::Ok ? kExitOk : kExitFailed;
}

// Finding no port is not a failure: the note goes to stderr and the status stays kExitOk, and with
// --json the output is still a valid array, "[]".
int RunPorts(const PortsOptions& o) {
  const std::vector<PortInfo> ports = ListSerialPorts();
  if (o.json) {
    std::cout << "[";
    for (size_t i = 0; i < ports.size(); ++i) {
      const PortInfo& p = ports[i];
      // The separator stands before each object except the first, so the array never ends in a
      // comma.
      std::cout << (i ? ",\n " : "") << "{\"path\":" << JsonString(p.path)
                << ",\"product\":" << JsonString(p.description)
                << ",\"usb_id\":" << JsonString(p.usb_id) << ",\"serial\":" << JsonString(p.serial)
                << ",\"by_id\":" << JsonString(p.by_id)
                << ",\"latency_ms\":" << JsonString(p.latency_ms) << "}";
    }
    std::cout << "]\n";
  } else if (!ports.empty()) {
    // Fixed columns: each as wide as its widest entry, an empty field shown as "-".
    std::vector<std::vector<std::string>> rows = {{"PATH", "PRODUCT", "USB ID", "SERIAL"}};
    // The header row fixes the number of columns. Each port's row must add its extra cells under
    // the same condition, or the loop below would index widths beyond its end.
    if (kPortsWithLinuxColumns) rows[0].insert(rows[0].end(), {"LATENCY", "BY-ID"});
    for (const PortInfo& p : ports) {
      rows.push_back({Printable(p.path), p.description, p.usb_id, p.serial});
      if (kPortsWithLinuxColumns) {
        rows.back().insert(rows.back().end(),
                           {p.latency_ms.empty() ? "" : p.latency_ms + " ms", Printable(p.by_id)});
      }
    }
    std::vector<size_t> widths(rows[0].size(), 0);
    for (auto& row : rows) {
      for (size_t c = 0; c < row.size(); ++c) {
        // The dash goes in before the width is taken, so an empty field is measured as it will be
        // shown.
        if (row[c].empty()) row[c] = "-";
        widths[c] = std::max(widths[c], row[c].size());
      }
    }
    for (const auto& row : rows) {
      std::string line;
      for (size_t c = 0; c < row.size(); ++c) {
        line += row[c];
        // Two blanks part the columns: in a column 12 wide, an entry of 9 characters is followed
        // by 12 - 9 + 2 = 5. The subtraction cannot wrap, since the width is the largest size in
        // the column. The last column gets no padding.
        if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
      }
      std::cout << line << "\n";
    }
  }
  if (ports.empty()) std::cerr << "kelvo-flash: no serial ports found\n";
  return kExitOk;
}

// CLI11 checks required options before it looks for unknown words, so "wrte" would read "A
// subcommand is required" and "--prot" "--port is required". Name the unknown word instead.
bool NamesUnknownWord(CLI::App& app, int argc, char** argv) {
  if (argc < 2) return false;
  const std::string first = argv[1];
  if (first.empty() || first[0] == '-') return false;
  CLI::App* sub = nullptr;
  for (CLI::App* candidate : app.get_subcommands({})) {
    if (candidate->get_name() == first) sub = candidate;
  }
  if (!sub) {
    // The commands as the app has them, so that the list never misses one.
    std::string names;
    for (const CLI::App* candidate : app.get_subcommands({})) {
      names += (names.empty() ? "" : ", ") + candidate->get_name();
    }
    std::cerr << "kelvo-flash: unknown command '" << Printable(first) << "' (commands: " << names
              << ")\nRun with --help for more information.\n";
    return true;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.size() < 2 || word[0] != '-' || word == "--") continue;
    const std::string name = word.substr(0, word.find('='));
    if (sub->get_option_no_throw(name) == nullptr && name != "-h" && name != "--help") {
      std::cerr << "kelvo-flash " << first << ": unknown option '" << Printable(name)
                << "'\nRun with 'kelvo-flash " << first << " --help' for more information.\n";
      return true;
    }
  }
  return false;
}

// Why the command's options refuse the words of one setting, taken alone: "" when they take them
// (what the command line must still give, a required option, is no refusal of theirs).
std::string RefusedValue(CLI::App& app, const std::string& command,
                         const std::vector<std::string>& words) {
  std::vector<std::string> reversed(words.rbegin(), words.rend());  // CLI11 takes them last first
  reversed.push_back(command);
  try {
    app.parse(reversed);
  } catch (const CLI::ValidationError& e) {
    return e.what();
  } catch (const CLI::ConversionError& e) {
    return e.what();
  } catch (const CLI::ArgumentMismatch& e) {
    return e.what();
  } catch (const CLI::ParseError&) {
  }
  return {};
}

// The options a station file (--config) gives, put in front of the command line's own words, so
// that a word given there overrides the file: a single value is taken from the command line
// alone, and so is a list (-p) given there. Returns an exit status to end with, or -1.
int MergeStationFile(CLI::App& app, std::vector<std::string>& args, RunOptions& device) {
  bool named = false;
  std::string file;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == "--config" && i + 1 < args.size()) {
      named = true;
      file = args[i + 1];
    } else if (args[i].rfind("--config=", 0) == 0) {
      named = true;
      file = args[i].substr(9);
    }
  }
  if (!named) return -1;
  const auto command_named = [&app](const std::string& name) -> CLI::App* {
    for (CLI::App* candidate : app.get_subcommands({})) {
      if (candidate->get_name() == name) return candidate;
    }
    return nullptr;
  };
  CLI::App* sub = command_named(args[1]);
  if (!sub) return -1;
  const KeyUseOf use_of = [&](const std::string& command, const std::string& key) {
    CLI::App* cmd = command_named(command);
    const CLI::Option* option = cmd ? cmd->get_option_no_throw("--" + key) : nullptr;
    if (!option || key == "config" || key == "help") {
      return KeyUse::Unknown;
    }
    return option->get_items_expected_max() == 0 ? KeyUse::Flag : KeyUse::Value;
  };
  StationFileValues values;
  if (const auto fault = ReadStationFile(file, args[1], use_of, values)) {
    std::cerr << "kelvo-flash: " << fault->text << "\n";
    return ExitStatusOf(*fault);
  }
  device.config_sha256 = values.sha256;
  device.firmware_name = values.firmware_name;
  device.firmware_version = values.firmware_version;
  device.record_fields = std::move(values.record_fields);
  device.slots = std::move(values.slots);
  device.unit_bytes = std::move(values.unit_bytes);
  // Which options the command line gives itself, by their long names: those win.
  std::vector<std::string> given;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i].size() < 2 || args[i][0] != '-' || args[i] == "--") continue;
    const CLI::Option* option = sub->get_option_no_throw(args[i].substr(0, args[i].find('=')));
    if (option) given.push_back(option->get_single_name());
  }
  std::vector<std::string> from_file;
  for (const StationSetting& setting : values.settings) {
    const std::string name = "--" + setting.key;
    const CLI::Option* option = sub->get_option_no_throw(name);
    if (std::find(given.begin(), given.end(), option->get_single_name()) != given.end()) continue;
    std::vector<std::string> words;
    if (setting.use == KeyUse::Flag) words.push_back(name);
    for (size_t i = 0; setting.use == KeyUse::Value && i < setting.values.size(); ++i) {
      words.insert(words.end(), {name, setting.values[i]});
    }
    // A value the option refuses is named by the file's line: nobody typed that option.
    if (const std::string why = RefusedValue(app, args[1], words); !why.empty()) {
      std::cerr << "kelvo-flash: " << setting.where << Printable(why) << "\n";
      return kExitUsage;
    }
    from_file.insert(from_file.end(), words.begin(), words.end());
  }
  args.insert(args.begin() + 2, from_file.begin(), from_file.end());
  return -1;
}

}  // namespace

// A number of seconds: NaN and infinity would make every comparison with the clock false.
const CLI::Validator kFiniteNonNegative(
    [](const std::string& text) -> std::string {
      double value = 0;
      // The conversion alone is not enough, as text such as "inf" can convert to a number. To
      // CLI11 a returned text is a refusal and an empty one means accepted.
      if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < 0) {
        return "must be a finite number of seconds, 0 or more, not '" + text + "'";
      }
      return {};
    },
    "NONNEGATIVE");

// A file's name: an empty one would quietly turn the feature off (no record, no backup).
const CLI::Validator kNonEmpty(
    [](const std::string& text) -> std::string {
      return text.empty() ? "an empty name is no file" : std::string();
    },
    "FILE");
// A folder's name, likewise.
const CLI::Validator kNonEmptyDir(
    [](const std::string& text) -> std::string {
      return text.empty() ? "an empty name is no folder (--no-backup turns the backup off)"
                          : std::string();
    },
    "DIR");

// A SHA-256 in hex: 64 digits. Upper case is taken too, and compared as lower case.
const CLI::Validator kSha256Hex(
    [](std::string& text) -> std::string {
      if (text.size() != 64 ||
          text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return "a SHA-256 is 64 hexadecimal digits, not '" + text + "'";
      }
      // Changes the text in place. This reaches the option's field because the validator is
      // attached with transform, which hands the changed value on.
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return {};
    },
    "SHA256");

// Where the units hold their ids: eeprom:ADDRESS:LENGTH.
const CLI::Validator kUnitIdFrom(
    [](const std::string& text) -> std::string {
      Fault why;
      return ParseUnitIdFrom(text, why) ? std::string() : why.text;
    },
    "eeprom:ADDR:LEN");

// Who runs a unit: printable text, as a badge or a hand gives it.
const CLI::Validator kOperatorName(
    [](const std::string& text) -> std::string {
      const auto why = OperatorNameFault(text);
      return why ? why->text : std::string();
    },
    "NAME");

// The unit ids a line takes: a regular expression that an id must match whole.
const CLI::Validator kUnitIdPattern(
    [](const std::string& text) -> std::string {
      const auto why = UnitIdPatternFault(text);
      return why ? "the unit-id pattern " + why->text : std::string();
    },
    "REGEX");

namespace {

const char* const kWaitHelp =
    "how long to wait for the port to appear and the bootloader to answer, in seconds; 0 waits "
    "until interrupted";

// What the commands that run units bind their options to, and what is settled after the parse.
struct UnitCommands {
  DeviceOptions device;    // write, read, verify, restore
  StationOptions station;  // station
  std::vector<CLI::Option*> waits;
  std::string unit_id_from;  // eeprom:ADDR:LEN, parsed once it passed its check
  bool no_backup = false;
  std::string restore_unit;

  // The options of a run on a unit, for any command that runs one: a one-shot command's ports
  // (several: update and verify, one job each), and who and what is on them; a station's
  // files come from its station file, which it needs anyway.
  void AddRunOptions(CLI::App* cmd, RunOptions& run, bool station, bool several = false) {
    const std::string port_help = std::string("serial device, e.g. ") + kPortExample +
                                  ", or an adapter: usb:SERIAL or usb:VID:PID[:N]";
    if (!station) {
      cmd->add_option(
             "-p,--port", device.ports,
             several ? port_help + "; give it again for more instruments at once" : port_help)
          ->required()
          ->expected(1, several ? 64 : 1)
          ->allow_extra_args(false);
    }
    CLI::Option* flash =
        cmd->add_option("--flash", run.flash,
                        station ? "flash HEX file (the station file's flash)" : "flash HEX file");
    CLI::Option* eeprom = cmd->add_option(
        "--eeprom", run.eeprom,
        station ? "EEPROM HEX file (the station file's eeprom)" : "EEPROM HEX file");
    if (!station) {
      flash->required();
      eeprom->required();
    }
    AddWaits(cmd, run);
    cmd->add_option("--log", run.log_file,
                    "append one JSON record per port and run to this file (see RECORDS)")
        ->check(kNonEmpty);
    if (!station) {
      cmd->add_option("--operator", device.operator_name,
                      "who runs this, kept in the records (a station's operator signs in instead)")
          ->check(kOperatorName);
      cmd->add_option("--unit-id", device.unit_ids,
                      several ? "the unit's serial number (scanned from its label), kept in the "
                                "records; once per port, in the order of the ports"
                              : "the unit's serial number (scanned from its label), kept in the "
                                "records")
          ->expected(1)
          ->multi_option_policy(several ? CLI::MultiOptionPolicy::TakeAll
                                        : CLI::MultiOptionPolicy::Throw);
    }
    CLI::Option* config = cmd->add_option(
        "--config", run.config,
        "read options from this TOML station file (keys are the long option names; see "
        "STATION FILES); options given here override it");
    if (station) config->required();
  }
  void AddWaits(CLI::App* cmd, RunOptions& run) {
    waits.push_back(cmd->add_option("--wait-s", run.wait_s, kWaitHelp)->check(kFiniteNonNegative));
    cmd->add_option("--timeout-ms", run.timeout_ms,
                    "how long the device may stay silent in a command")
        ->check(CLI::Range(1, 600000));
    cmd->add_option("--progress", run.progress,
                    "auto, bar, json or none; json ends with one result record")
        ->check(CLI::IsMember({"auto", "bar", "json", "none"}));
  }
  // The digests an update's or a verify's files must have: the wrong firmware on a line is a
  // recall.
  static void AddPins(CLI::App* cmd, RunOptions& run) {
    cmd->add_option("--flash-sha256", run.flash_sha256,
                    "refuse a --flash file whose SHA-256 differs")
        ->transform(kSha256Hex);
    cmd->add_option("--eeprom-sha256", run.eeprom_sha256,
                    "refuse an --eeprom file whose SHA-256 differs")
        ->transform(kSha256Hex);
  }
  void AddUnitIdFrom(CLI::App* cmd, RunOptions& run) {
    cmd->add_option("--unit-id-from", unit_id_from,
                    "read each unit's id from its EEPROM (eeprom:ADDRESS:LENGTH, printable text "
                    "up to the first 0x00 or 0xFF) before anything is written; a unit without "
                    "one is refused")
        ->check(kUnitIdFrom);
    cmd->add_option("--unit-id-pattern", run.unit_id_pattern,
                    "a regular expression (ECMAScript) that every unit id, given, scanned or "
                    "read from the unit, must match whole; without it, a unit id is printable "
                    "ASCII")
        ->check(kUnitIdPattern);
  }
  void AddUpdateOptions(CLI::App* cmd, RunOptions& run) {
    cmd->add_flag("--all-eeprom", run.all_eeprom,
                  "rewrite all EEPROM data, not only the two default fields");
    cmd->add_flag("--force", run.force, "go on with files that give warnings");
    cmd->add_flag("--only-changed", run.only_changed,
                  "read each flash page first and write (and verify) only those that differ");
    cmd->add_option("--backup", run.backup_dir,
                    "first read the device into a new pair of HEX files in this folder (named "
                    "after the time, the port and the unit); write nothing if that fails")
        ->check(kNonEmptyDir);
    cmd->add_flag("--no-backup", no_backup,
                  "take no backup, even where the station file names a backup folder");
    AddPins(cmd, run);
  }

  CLI::App* AddWrite(CLI::App& app) {
    auto* cmd =
        app.add_subcommand("write", "update: write and verify flash and EEPROM, then reset");
    AddRunOptions(cmd, device, false, true);
    AddUpdateOptions(cmd, device);
    AddUnitIdFrom(cmd, device);
    return cmd;
  }
  CLI::App* AddRead(CLI::App& app) {
    auto* cmd = app.add_subcommand("read", "read-out: save flash and EEPROM as HEX files");
    AddRunOptions(cmd, device, false);
    return cmd;
  }
  CLI::App* AddVerify(CLI::App& app) {
    auto* cmd = app.add_subcommand(
        "verify", "compare the device with the files, writing nothing; exit 1 when they differ");
    AddRunOptions(cmd, device, false, true);
    cmd->add_flag("--all-eeprom", device.all_eeprom,
                  "compare all EEPROM data, not only the two fields an update writes");
    cmd->add_flag("--force", device.force, "go on with files that give warnings");
    AddPins(cmd, device);
    AddUnitIdFrom(cmd, device);
    return cmd;
  }
  CLI::App* AddStation(CLI::App& app) {
    auto* cmd = app.add_subcommand(
        "station",
        "a production station: the slots of the station file (which names the firmware too), "
        "one unit per line read (\"SLOT UNIT\", or \"UNIT\" for the first free slot); the "
        "shift ends with a line \"end\", the page's End shift or (without --http) the end of "
        "the input, and exits 0 when no unit of the order is left open");
    AddRunOptions(cmd, station, true);
    AddUpdateOptions(cmd, station);
    AddUnitIdFrom(cmd, station);
    cmd->add_option("--job", station.job, "what each unit gets: write or verify")
        ->check(CLI::IsMember({"write", "verify"}));
    cmd->add_option_function<std::string>(
           "--duplicates",
           [this](const std::string& word) { station.allow_duplicates = word == "allow"; },
           "a unit id that passed an update in the log before: refuse (the default) or allow")
        ->check(CLI::IsMember({"refuse", "allow"}));
    cmd->add_flag("--require-operator", station.require_operator,
                  "start no unit while nobody is signed in (on the page, or with a line "
                  "'operator NAME')");
    cmd->add_option("--http", station.http,
                    "also serve the operator's page at ADDRESS:PORT (127.0.0.1:8080), printing "
                    "its address with the token that starts and stops need; another address "
                    "than loopback needs --http-token");
    cmd->add_option("--http-token", station.http_token,
                    "the page's token: read from this file, or made and written there (0600) "
                    "when it does not exist (without it, a token for this run alone)")
        ->check(kNonEmpty);
    return cmd;
  }
  CLI::App* AddRestore(CLI::App& app) {
    auto* cmd = app.add_subcommand(
        "restore",
        "write a unit's backup back after an update failed once it began writing: the log "
        "(--log, or the station file's) finds the backup and its SHA-256; the whole EEPROM is "
        "written, and the record says \"mode\": \"restore\"");
    cmd->add_option("UNIT", restore_unit, "the unit id, as its failed record holds it")->required();
    cmd->add_option("-p,--port", device.ports,
                    "the unit's port (default: its slot's in the station file, else the port it "
                    "failed on)")
        ->expected(1)
        ->allow_extra_args(false);
    cmd->add_option("--config", device.config,
                    "the station file the unit failed under (its log, waits and unit-id-from)")
        ->check(kNonEmpty);
    cmd->add_option("--log", device.log_file, "the log that holds the unit's records")
        ->check(kNonEmpty);
    AddWaits(cmd, device);
    cmd->add_option("--operator", device.operator_name, "who runs this, kept in the record")
        ->check(kOperatorName);
    AddUnitIdFrom(cmd, device);
    return cmd;
  }

  // What the parse leaves to settle, in the options of the command that ran: "" or a usage
  // error.
  std::string Settle(RunOptions& run, bool one_shot) {
    for (const CLI::Option* wait : waits) run.wait_for_port |= wait->count() > 0;
    if (no_backup) run.backup_dir.clear();
    if (!unit_id_from.empty()) {
      Fault why;  // none: checked as it was parsed
      run.unit_id_from = ParseUnitIdFrom(unit_id_from, why).value_or(EepromField{});
    }
    if (one_shot && !device.unit_ids.empty() && device.unit_ids.size() != device.ports.size()) {
      return "--unit-id is given once per port, in the order of the ports (" +
             std::to_string(device.ports.size()) + " ports, " +
             std::to_string(device.unit_ids.size()) + " unit ids)";
    }
    return {};
  }
};

// The station's files and slots come from its station file: without one, it says so first.
bool StationWithoutConfig(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == "station" &&
         std::none_of(args.begin() + 2, args.end(), [](const std::string& a) {
           return a == "--config" || a.rfind("--config=", 0) == 0 || a == "--help" || a == "-h";
         });
}

}  // namespace

int Main(int argc, char** argv) {
  // Named, so that usage lines say kelvo-flash whatever path started it.
  CLI::App app{
      "kelvo-flash: update, verify and back up the instrument's firmware through its serial "
      "bootloader",
      "kelvo-flash"};
  app.require_subcommand(1);
  // Options are written with dashes on every system, so that a word starting with "/" is a
  // path, never an option (CLI11 would take "/tmp/x.hex" as one on Windows).
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", std::string("kelvo-flash ") + KELVO_VERSION);
  app.footer(
      std::string("Exit status: 0 every phase ended Ok; 1 a phase failed, a file was refused or "
                  "the port could not be opened (stderr says why); 2 usage error; 3 the job "
                  "finished after a HEX warning (--force); 4 the job ended as reported, but its "
                  "--log record could not be written (it is on stderr); ") +
      kStopStatuses + ".\n");
  app.option_defaults()->always_capture_default();
  // An error may quote a value from outside (a script's input, a station file): escaped.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    const std::string what = e.what();
    return Printable(what) + CLI::FailureMessage::simple(failed, e).substr(what.size());
  });

  InspectOptions inspect;
  auto* inspect_cmd = app.add_subcommand(
      "inspect", "load a HEX file and show its result, size, CRC-32 and the file's SHA-256");
  inspect_cmd->add_option("FILE", inspect.file, "Intel HEX file")->required();
  inspect_cmd->add_option("--capacity", inspect.capacity, "image size in bytes")
      ->check(CLI::Range(1u, 16u * 1024 * 1024));
  inspect_cmd->add_option("--bin", inspect.bin_out, "also write the whole image here as raw bytes");

  Bin2HexOptions bin2hex;
  auto* bin2hex_cmd = app.add_subcommand("bin2hex", "save a binary file as Intel HEX");
  bin2hex_cmd->add_option("IN", bin2hex.in, "binary input")->required();
  bin2hex_cmd->add_option("OUT", bin2hex.out, "Intel HEX output")->required();

  UnitCommands units;
  CLI::App* write_cmd = units.AddWrite(app);
  CLI::App* read_cmd = units.AddRead(app);
  CLI::App* verify_cmd = units.AddVerify(app);
  CLI::App* station_cmd = units.AddStation(app);
  CLI::App* restore_cmd = units.AddRestore(app);

  PortsOptions ports;
  auto* ports_cmd = app.add_subcommand("ports", "list the serial devices present");
  ports_cmd->add_flag("--json", ports.json, "print a JSON array of objects");

  if (NamesUnknownWord(app, argc, argv)) return kExitUsage;
  std::vector<std::string> args(argv, argv + argc);
  if (StationWithoutConfig(args)) {
    std::cerr << "kelvo-flash station: --config is required: the station file names the slots\n"
                 "Run with 'kelvo-flash station --help' for more information.\n";
    return kExitUsage;
  }
  const bool is_station = args.size() >= 2 && args[1] == "station";
  RunOptions& run = is_station ? static_cast<RunOptions&>(units.station) : units.device;
  if (const int status = MergeStationFile(app, args, run); status >= 0) return status;
  try {
    // CLI11 takes the words last to first.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (const std::string why = units.Settle(run, !is_station); !why.empty()) {
    std::cerr << "kelvo-flash: " << why << "\n";
    return kExitUsage;
  }

  if (inspect_cmd->parsed()) return RunInspect(inspect);
  if (bin2hex_cmd->parsed()) return RunBin2Hex(bin2hex);
  if (write_cmd->parsed()) return RunDeviceJob(units.device, JobKind::Update);
  if (read_cmd->parsed()) return RunDeviceJob(units.device, JobKind::Readout);
  if (verify_cmd->parsed()) return RunDeviceJob(units.device, JobKind::Verify);
  if (ports_cmd->parsed()) return RunPorts(ports);
  if (restore_cmd->parsed()) return RunRestore(units.device, units.restore_unit);
  if (station_cmd->parsed()) {
    const StationOptions& o = units.station;
    if (o.flash.empty() || o.eeprom.empty()) {
      std::cerr << "kelvo-flash station: the station file names no "
                << (o.flash.empty() ? "flash" : "eeprom")
                << " file (flash = \"...\", eeprom = \"...\" at its top)\n";
      return kExitUsage;
    }
    return RunStation(o);
  }
  return kExitUsage;
}

}  // namespace kelvo::cli
