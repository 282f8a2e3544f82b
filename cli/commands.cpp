#include "cli/commands.h"

#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "cli/input_file.h"
#include "cli/progress.h"
#include "cli/signals.h"
#include "hex/hex_file.h"
#include "jobs/programmer.h"
#include "link/port_list.h"

namespace kelvo::cli {

namespace {

enum ExitStatus {
  kExitOk = 0,
  kExitFailed = 1,
  kExitUsage = 2,
  kExitWarning = 3,
};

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

struct DeviceOptions {
  std::string port;
  std::string flash;
  std::string eeprom;
  bool all_eeprom = false;
  bool force = false;
  double wait_s = 0;           // 0: wait until interrupted
  bool wait_for_port = false;  // --wait-s given: also wait for the port to appear
  int timeout_ms = kDefaultSilenceMs;
  std::string progress = "auto";
};

// 128 + the signal that stopped the run, as a shell reports a signal's end.
int StoppedStatus() {
  return 128 + StopSignal();
}

std::string_view Trimmed(HexResult r) {
  std::string_view t = HexResultText(r);
  t.remove_prefix(1);
  t.remove_suffix(2);
  return t;
}

void PrintResult(HexResult r) {
  std::cout << "result: " << HexResultName(r) << " (" << static_cast<int>(r) << ")\n";
}

int RunInspect(const InspectOptions& o) {
  std::vector<uint8_t> image(o.capacity);
  uint32_t size = o.capacity;
  const HexResult r = ReadHexFile(size, o.file, image.data());
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), image.data(), static_cast<uInt>(image.size()));
  PrintResult(r);
  std::cout << "size: " << size << "\n";
  char crc_text[16];
  std::snprintf(crc_text, sizeof crc_text, "%08lx", static_cast<unsigned long>(crc));
  std::cout << "crc32: " << crc_text << "\n";
  if (!o.bin_out.empty()) {
    std::ofstream out(o.bin_out, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
      std::cerr << "kelvo-flash: cannot write " << o.bin_out << "\n";
      return kExitFailed;
    }
  }
  return r == Ok ? kExitOk : kExitFailed;
}

int RunBin2Hex(const Bin2HexOptions& o) {
  InstallStopSignals();
  std::vector<uint8_t> data;
  const int err = ReadInput(o.in, kMaxInputBytes, data);
  if (err == EINTR) return StoppedStatus();
  if (err == EFBIG) {
    std::cerr << "kelvo-flash: " << o.in << ": larger than " << kMaxInputBytes / (1024 * 1024)
              << " MiB, far beyond any image of this instrument\n";
    return kExitFailed;
  }
  if (err != 0) {
    std::cerr << "kelvo-flash: cannot read " << o.in << ": " << std::strerror(err) << "\n";
    return kExitFailed;
  }
  int write_error = 0;
  const HexResult r =
      WriteHexFile(data.data(), o.out, static_cast<uint32_t>(data.size()), &write_error);
  PrintResult(r);
  if (r != Ok) std::cerr << "kelvo-flash: " << o.out << ": " << std::strerror(write_error) << "\n";
  return r == Ok ? kExitOk : kExitFailed;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int RunPorts(const PortsOptions& o) {
  const std::vector<PortInfo> ports = ListSerialPorts();
  if (o.json) {
    std::cout << "[";
    for (size_t i = 0; i < ports.size(); ++i) {
      const PortInfo& p = ports[i];
      std::cout << (i ? ",\n " : "") << "{\"path\":" << JsonString(p.path)
                << ",\"product\":" << JsonString(p.description)
                << ",\"usb_id\":" << JsonString(p.usb_id) << ",\"serial\":" << JsonString(p.serial)
                << ",\"by_id\":" << JsonString(p.by_id) << "}";
    }
    std::cout << "]\n";
  } else if (!ports.empty()) {
    // Fixed columns: each as wide as its widest entry, an empty field shown as "-".
    std::vector<std::vector<std::string>> rows = {{"PATH", "PRODUCT", "USB ID", "SERIAL", "BY-ID"}};
    for (const PortInfo& p : ports)
      rows.push_back({p.path, p.description, p.usb_id, p.serial, p.by_id});
    std::vector<size_t> widths(rows[0].size(), 0);
    for (auto& row : rows) {
      for (size_t c = 0; c < row.size(); ++c) {
        if (row[c].empty()) row[c] = "-";
        widths[c] = std::max(widths[c], row[c].size());
      }
    }
    for (const auto& row : rows) {
      std::string line;
      for (size_t c = 0; c < row.size(); ++c) {
        line += row[c];
        if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
      }
      std::cout << line << "\n";
    }
  }
  if (ports.empty()) std::cerr << "kelvo-flash: no serial ports found\n";
  return kExitOk;
}

// Reads both files of an update once and checks them before the device is touched; the job
// then sends exactly these bytes. The window refuses nothing; the command line refuses errors,
// warnings (unless --force) and files that hold no data (always: they would erase the device).
// Returns the exit status to end with, or -1 to go on.
int PrepareInputs(const DeviceOptions& o, ConsoleInputs& inputs, bool& forced_warning) {
  auto image = std::make_unique<uint8_t[]>(FlashSize);
  const struct {
    const std::string& path;
    uint32_t capacity;
    std::vector<uint8_t>& text;
  } files[] = {{o.flash, FlashSize, inputs.flash_text}, {o.eeprom, EepromSize, inputs.eeprom_text}};
  bool refused = false;
  bool warned = false;
  for (const auto& f : files) {
    const int err = ReadInput(f.path, kMaxInputBytes, f.text);
    if (err == EINTR) return StoppedStatus();
    if (err != 0) {
      std::cerr << "kelvo-flash: " << f.path << ": "
                << (err == EFBIG ? "larger than any HEX file for this instrument"
                                 : std::strerror(err))
                << "\n";
      refused = true;
      continue;
    }
    uint32_t size = f.capacity;
    HexLoadInfo info;
    const HexResult r = ReadHexBytes(size, f.text.data(), f.text.size(), image.get(), &info);
    const char* going_on = o.force ? " (going on: --force)" : "";
    if (r != Ok) {
      std::cerr << "kelvo-flash: " << f.path << ":" << info.line << ": " << Trimmed(r) << going_on
                << "\n";
      warned = true;
    } else if (size == 0) {
      std::cerr << "kelvo-flash: " << f.path
                << ": holds no data (an empty file, or not Intel HEX); refusing to write it\n";
      refused = true;
    } else if (!info.saw_end) {
      std::cerr << "kelvo-flash: " << f.path << ": no end-of-file record: the file may be cut short"
                << going_on << "\n";
      warned = true;
    }
  }
  if (refused || (warned && !o.force)) {
    std::cerr << "kelvo-flash: the device was not touched"
              << (refused ? "\n" : "; fix the file or give --force\n");
    return kExitFailed;
  }
  forced_warning = warned;
  return -1;
}

// Checks both output files of a read-out before the first command, so that a mistyped folder
// does not cost a whole read-out. Returns the exit status to end with, or -1 to go on.
int CheckOutputs(const DeviceOptions& o) {
  HexTarget flash, eeprom;
  bool ok = true;
  for (auto [path, target] : {std::pair{&o.flash, &flash}, std::pair{&o.eeprom, &eeprom}}) {
    int err = 0;
    if (CheckHexTarget(*path, target, &err) != Ok) {
      std::cerr << "kelvo-flash: cannot write " << *path << ": " << std::strerror(err) << "\n";
      ok = false;
    }
  }
  if (ok && SameHexTarget(flash, eeprom)) {
    std::cerr << "kelvo-flash: --flash and --eeprom name the same file: " << o.flash << "\n";
    ok = false;
  }
  if (!ok) std::cerr << "kelvo-flash: the device was not touched\n";
  return ok ? -1 : kExitFailed;
}

// Ticks the controller every 50 ms until pred holds, or (when stoppable) a stop comes or the
// device goes away, or the deadline passes.
enum class WaitEnd { Done, Stopped, HungUp, TimedOut };
template <typename Pred>
WaitEnd TickUntil(Programmer& programmer, Pred pred, double limit_s, bool stoppable) {
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (;;) {
    programmer.controller().OnTimer();
    if (pred()) return WaitEnd::Done;
    if (stoppable && StopRequested()) return WaitEnd::Stopped;
    if (stoppable && programmer.port().HungUp()) return WaitEnd::HungUp;
    if (limit_s > 0 &&
        std::chrono::steady_clock::now() - start > std::chrono::duration<double>(limit_s)) {
      return WaitEnd::TimedOut;
    }
    next += std::chrono::milliseconds(50);
    // Woken at once by a stop signal.
    pollfd p{StopFd(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    if (left.count() > 0) ::poll(&p, stoppable ? 1 : 0, static_cast<int>(left.count()));
  }
}

int RunDeviceJob(const DeviceOptions& o, bool writing) {
  // First of all, so that no wait, not even for a file, ignores a stop.
  InstallStopSignals();
  ConsoleInputs inputs{writing, o.all_eeprom, o.flash, o.eeprom, {}, {}};
  bool forced_warning = false;
  const int refused = writing ? PrepareInputs(o, inputs, forced_warning) : CheckOutputs(o);
  if (refused >= 0) return refused;

  ProgressStyle style = ProgressStyle::Auto;
  if (o.progress == "json") style = ProgressStyle::Json;
  if (o.progress == "none") style = ProgressStyle::None;
  if (o.progress == "bar") style = ProgressStyle::Bar;
  ConsoleHost host(std::move(inputs), style);
  Programmer programmer(host, o.timeout_ms);
  programmer.port().set_interrupt_fd(StopFd());
  Controller& controller = programmer.controller();

  // With --wait-s, an adapter plugged in after the command started is waited for too.
  if (o.wait_for_port && ::access(o.port.c_str(), F_OK) != 0) {
    std::cerr << "kelvo-flash: waiting for " << o.port << " to appear\n";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.wait_s);
    while (::access(o.port.c_str(), F_OK) != 0) {
      if (StopRequested()) return StoppedStatus();
      if (o.wait_s > 0 && std::chrono::steady_clock::now() > give_up) break;
      pollfd p{StopFd(), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }
  PortError error;
  if (!controller.OnConnect(o.port, &error)) {
    host.Finish();
    std::cerr << "kelvo-flash: cannot open " << o.port << ": " << DescribePortError(error) << "\n";
    return kExitFailed;
  }

  const WaitEnd probe = TickUntil(
      programmer, [&] { return controller.state() == Connected; }, o.wait_s, true);
  if (probe != WaitEnd::Done) {
    controller.OnStop();
    host.Finish();
    if (probe == WaitEnd::Stopped) return StoppedStatus();
    if (probe == WaitEnd::HungUp) {
      std::cerr << "kelvo-flash: " << o.port << ": device disconnected\n";
    } else {
      std::cerr << "kelvo-flash: no answer from the bootloader within " << o.wait_s
                << " s (is the instrument switched on?)\n";
    }
    return kExitFailed;
  }

  controller.OnGo();
  if (controller.state() != JobRunning) {  // the job thread could not be started
    controller.ClosePort();
    host.Finish();
    std::cerr << "kelvo-flash: cannot start the job thread\n";
    return kExitFailed;
  }
  // The job ends by itself; a stop request ends it at the next command boundary (or wakes the
  // transfer it waits in), and the ticks go on until the ended thread is reaped.
  TickUntil(
      programmer, [&] { return controller.state() == Connected; }, 0, false);
  if (StopRequested()) {
    controller.OnStop();
    host.Finish();
    return StoppedStatus();
  }
  controller.ClosePort();
  host.Finish();
  for (const std::string& reason : host.reasons()) std::cerr << "kelvo-flash: " << reason << "\n";
  if (host.saw_failure()) {
    if (host.reasons().empty()) std::cerr << "kelvo-flash: the job failed; see the log above\n";
    return kExitFailed;
  }
  return host.saw_warning() || forced_warning ? kExitWarning : kExitOk;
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
    std::cerr << "kelvo-flash: unknown command '" << first
              << "' (commands: write, read, ports, inspect, bin2hex)\nRun with --help for more "
                 "information.\n";
    return true;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.size() < 2 || word[0] != '-' || word == "--") continue;
    const std::string name = word.substr(0, word.find('='));
    if (sub->get_option_no_throw(name) == nullptr && name != "-h" && name != "--help") {
      std::cerr << "kelvo-flash " << first << ": unknown option '" << name
                << "'\nRun with 'kelvo-flash " << first << " --help' for more information.\n";
      return true;
    }
  }
  return false;
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app{
      "kelvo-flash: update, verify and back up the instrument's firmware through its serial "
      "bootloader"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("kelvo-flash ") + KELVO_VERSION);
  app.footer(
      "Exit status: 0 every phase ended Ok; 1 a phase failed, a file was refused or the port "
      "could not be opened (stderr says why); 2 usage error; 3 the job finished after a HEX "
      "warning (--force); 128 + N ended by signal N (130 Ctrl-C, 129 SIGHUP, 141 SIGPIPE, 143 "
      "SIGTERM).\n");
  app.option_defaults()->always_capture_default();

  InspectOptions inspect;
  auto* inspect_cmd =
      app.add_subcommand("inspect", "load a HEX file and show its result, size and CRC-32");
  inspect_cmd->add_option("FILE", inspect.file, "Intel HEX file")->required();
  inspect_cmd->add_option("--capacity", inspect.capacity, "image size in bytes")
      ->check(CLI::Range(1u, 16u * 1024 * 1024));
  inspect_cmd->add_option("--bin", inspect.bin_out, "also write the whole image here as raw bytes");

  Bin2HexOptions bin2hex;
  auto* bin2hex_cmd = app.add_subcommand("bin2hex", "save a binary file as Intel HEX");
  bin2hex_cmd->add_option("IN", bin2hex.in, "binary input")->required();
  bin2hex_cmd->add_option("OUT", bin2hex.out, "Intel HEX output")->required();

  DeviceOptions device;
  CLI::Option* wait_option = nullptr;
  auto add_device_options = [&](CLI::App* cmd) {
    cmd->add_option("-p,--port", device.port, "serial device, e.g. /dev/ttyUSB0")->required();
    cmd->add_option("--flash", device.flash, "flash HEX file")->required();
    cmd->add_option("--eeprom", device.eeprom, "EEPROM HEX file")->required();
    wait_option = cmd->add_option("--wait-s", device.wait_s,
                                  "how long to wait for the port to appear and the bootloader to "
                                  "answer, in seconds; 0 waits until interrupted")
                      ->check(CLI::NonNegativeNumber);
    cmd->add_option("--timeout-ms", device.timeout_ms,
                    "how long the device may stay silent in a command")
        ->check(CLI::Range(1, 600000));
    cmd->add_option("--progress", device.progress, "auto, bar, json or none")
        ->check(CLI::IsMember({"auto", "bar", "json", "none"}));
  };
  auto* write_cmd =
      app.add_subcommand("write", "update: write and verify flash and EEPROM, then reset");
  add_device_options(write_cmd);
  CLI::Option* write_wait = wait_option;
  write_cmd->add_flag("--all-eeprom", device.all_eeprom,
                      "rewrite all EEPROM data, not only the two default fields");
  write_cmd->add_flag("--force", device.force, "go on with files that give errors or warnings");
  auto* read_cmd = app.add_subcommand("read", "read-out: save flash and EEPROM as HEX files");
  add_device_options(read_cmd);
  CLI::Option* read_wait = wait_option;
  PortsOptions ports;
  auto* ports_cmd = app.add_subcommand("ports", "list the serial devices present");
  ports_cmd->add_flag("--json", ports.json, "print a JSON array of objects");

  if (NamesUnknownWord(app, argc, argv)) return kExitUsage;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  device.wait_for_port = write_wait->count() > 0 || read_wait->count() > 0;

  if (inspect_cmd->parsed()) return RunInspect(inspect);
  if (bin2hex_cmd->parsed()) return RunBin2Hex(bin2hex);
  if (write_cmd->parsed()) return RunDeviceJob(device, true);
  if (read_cmd->parsed()) return RunDeviceJob(device, false);
  if (ports_cmd->parsed()) return RunPorts(ports);
  return kExitUsage;
}

}  // namespace kelvo::cli
