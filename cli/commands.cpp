#include "cli/commands.h"

#include <zlib.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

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
  kExitStopped = 130
};

struct InspectOptions {
  std::string file;
  uint32_t capacity = FlashSize;
  std::string bin_out;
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
  double wait_s = 0;  // 0: wait until interrupted
  int timeout_ms = kDefaultSilenceMs;
  std::string progress = "auto";
};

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
  std::ifstream in(o.in, std::ios::binary);
  if (!in) {
    std::cerr << "kelvo-flash: cannot read " << o.in << "\n";
    return kExitFailed;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > 0xFFFFFFFFu) {
    std::cerr << "kelvo-flash: " << o.in << " is larger than 4 GiB\n";
    return kExitFailed;
  }
  const HexResult r = WriteHexFile(data.data(), o.out, static_cast<uint32_t>(data.size()));
  PrintResult(r);
  return r == Ok ? kExitOk : kExitFailed;
}

int RunPorts() {
  for (const PortInfo& p : ListSerialPorts()) {
    std::cout << p.path;
    if (!p.description.empty()) std::cout << "\t" << p.description;
    if (!p.usb_id.empty()) std::cout << "\tUSB " << p.usb_id;
    if (!p.serial.empty()) std::cout << "\tserial " << p.serial;
    if (!p.by_id.empty()) std::cout << "\t" << p.by_id;
    std::cout << "\n";
  }
  return kExitOk;
}

// The window refuses nothing; the command line checks both files before it touches the device.
bool FilesAcceptable(const DeviceOptions& o) {
  auto image = std::make_unique<uint8_t[]>(FlashSize);
  const struct {
    const std::string& path;
    uint32_t capacity;
  } files[] = {{o.flash, FlashSize}, {o.eeprom, EepromSize}};
  bool ok = true;
  for (const auto& f : files) {
    uint32_t size = f.capacity;
    const HexResult r = ReadHexFile(size, f.path, image.get());
    if (r != Ok) {
      std::cerr << "kelvo-flash: " << f.path << ": " << Trimmed(r)
                << (o.force ? " (going on: --force)" : "") << "\n";
      ok = false;
    }
  }
  if (!ok && !o.force) {
    std::cerr << "kelvo-flash: the device was not touched; fix the file or give --force\n";
  }
  return ok || o.force;
}

// Ticks the controller every 50 ms until pred holds, or (when stoppable) a stop comes, or the
// deadline passes.
enum class WaitEnd { Done, Stopped, TimedOut };
template <typename Pred>
WaitEnd TickUntil(Controller& controller, Pred pred, double limit_s, bool stoppable) {
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (;;) {
    controller.OnTimer();
    if (pred()) return WaitEnd::Done;
    if (stoppable && g_stop_requested) return WaitEnd::Stopped;
    if (limit_s > 0 &&
        std::chrono::steady_clock::now() - start > std::chrono::duration<double>(limit_s)) {
      return WaitEnd::TimedOut;
    }
    next += std::chrono::milliseconds(50);
    std::this_thread::sleep_until(next);
  }
}

int RunDeviceJob(const DeviceOptions& o, bool writing) {
  if (writing && !FilesAcceptable(o)) return kExitFailed;

  ProgressStyle style = ProgressStyle::Auto;
  if (o.progress == "json") style = ProgressStyle::Json;
  if (o.progress == "none") style = ProgressStyle::None;
  if (o.progress == "bar") style = ProgressStyle::Bar;
  ConsoleHost host({writing, o.all_eeprom, o.flash, o.eeprom}, style);
  Programmer programmer(host, o.timeout_ms);
  Controller& controller = programmer.controller();

  InstallStopSignals();
  PortError error;
  if (!controller.OnConnect(o.port, &error)) {
    host.Finish();
    std::cerr << "kelvo-flash: cannot open " << o.port << ": " << DescribePortError(error) << "\n";
    return kExitFailed;
  }

  const WaitEnd probe = TickUntil(
      controller, [&] { return controller.state() == Connected; }, o.wait_s, true);
  if (probe != WaitEnd::Done) {
    controller.OnStop();
    host.Finish();
    if (probe == WaitEnd::Stopped) return kExitStopped;
    std::cerr << "kelvo-flash: no answer from the bootloader within " << o.wait_s
              << " s (is the instrument switched on?)\n";
    return kExitFailed;
  }

  controller.OnGo();
  if (controller.state() != JobRunning) {  // the job thread could not be started
    controller.ClosePort();
    host.Finish();
    return kExitFailed;
  }
  // The job ends by itself; a stop request ends it at the next command boundary, and the ticks
  // go on until the ended thread is reaped.
  TickUntil(
      controller, [&] { return controller.state() == Connected; }, 0, false);
  if (g_stop_requested) {
    controller.OnStop();
    host.Finish();
    return kExitStopped;
  }
  controller.ClosePort();
  host.Finish();
  if (host.saw_failure()) return kExitFailed;
  return host.saw_warning() ? kExitWarning : kExitOk;
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app{
      "kelvo-flash: update, verify and back up the instrument's firmware through its serial "
      "bootloader"};
  app.require_subcommand(1);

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
  auto add_device_options = [&device](CLI::App* cmd) {
    cmd->add_option("--port", device.port, "serial device, e.g. /dev/ttyUSB0")->required();
    cmd->add_option("--flash", device.flash, "flash HEX file")->required();
    cmd->add_option("--eeprom", device.eeprom, "EEPROM HEX file")->required();
    cmd->add_option("--wait-s", device.wait_s, "give up the probe exchange after N seconds")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--timeout-ms", device.timeout_ms,
                    "how long the device may stay silent in a command")
        ->check(CLI::Range(1, 600000));
    cmd->add_option("--progress", device.progress, "auto, bar, json or none")
        ->check(CLI::IsMember({"auto", "bar", "json", "none"}));
  };
  auto* write_cmd =
      app.add_subcommand("write", "update: write and verify flash and EEPROM, then reset");
  add_device_options(write_cmd);
  write_cmd->add_flag("--all-eeprom", device.all_eeprom,
                      "rewrite all EEPROM data, not only the two default fields");
  write_cmd->add_flag("--force", device.force, "go on with files that give errors or warnings");
  auto* read_cmd = app.add_subcommand("read", "read-out: save flash and EEPROM as HEX files");
  add_device_options(read_cmd);
  auto* ports_cmd = app.add_subcommand("ports", "list the serial devices present");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }

  if (inspect_cmd->parsed()) return RunInspect(inspect);
  if (bin2hex_cmd->parsed()) return RunBin2Hex(bin2hex);
  if (write_cmd->parsed()) return RunDeviceJob(device, true);
  if (read_cmd->parsed()) return RunDeviceJob(device, false);
  if (ports_cmd->parsed()) return RunPorts();
  return kExitUsage;
}

}  // namespace kelvo::cli
