// kelvo-sim: a simulated instrument with the serial bootloader, behind a pseudo-terminal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>

#include "base/std_streams.h"
#include "base/system_error.h"
#include "hex/hex_file.h"
#include "link/port_list.h"
#include "sim/sim_server.h"

namespace {

// The handler sets nothing but this flag, since a signal may interrupt code at a point where
// saving files or printing is not allowed. SimServer::Serve reads it on each turn of its loop and
// returns, and Run then saves and tidies up.
std::atomic<bool> g_stop{false};

void OnSignal(int) {
  g_stop = true;
}

// What the command line fills in. flip is only a place to parse into: it moves to
// faults.flip_flash when the option was given, so flipping byte 0 stays distinct from flipping
// nothing.
struct SimArgs {
  kelvo::sim::Faults faults;
  kelvo::sim::ServerOptions server;
  std::string flash_in;
  std::string eeprom_in;
  std::string link;
  uint32_t flip = 0;
  bool verbose = false;
};

// Loads one memory from a HEX file; any result but Ok is a usage error for the simulator.
bool LoadMemory(const std::string& path, uint8_t* memory, uint32_t capacity) {
  // No file given leaves the memory as SimDevice set it up and counts as success.
  if (path.empty()) return true;
  uint32_t size = capacity;
  const kelvo::HexResult r = kelvo::ReadHexFile(size, path, memory);
  if (r == kelvo::HexResult::Ok) return true;
  std::cerr << "kelvo-sim: " << path << ":"
            << kelvo::HexResultText(r).substr(0, kelvo::HexResultText(r).size() - 2) << "\n";
  return false;
}

// The program itself; main keeps an exception from ending it without a word.
int Run(int argc, char** argv) {
  SimArgs args;
  CLI::App app{
      "Simulated instrument with the Kelvo serial bootloader, on a pseudo-terminal.\n"
      "Prints the device path as its first line and serves until SIGINT or SIGTERM.",
      "kelvo-sim"};
  app.set_version_flag("--version", std::string("kelvo-sim ") + KELVO_VERSION);
  app.add_option("--flash", args.flash_in, "initial flash contents (Intel HEX)")
      ->check(CLI::ExistingFile);
  app.add_option("--eeprom", args.eeprom_in, "initial EEPROM contents (Intel HEX)")
      ->check(CLI::ExistingFile);
  app.add_option("--save-flash", args.server.save_flash,
                 "write the flash here after each reset and at exit");
  app.add_option("--save-eeprom", args.server.save_eeprom,
                 "write the EEPROM here after each reset and at exit");
  app.add_option("--link", args.link, "also make this symbolic link to the device");
  app.add_option("--boot-delay", args.server.boot_delay_ms, "stay silent for this many ms at first")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--pace", args.server.pace, "carry bytes no faster than 115200 baud 8N1");
  app.add_option("--hold-ms", args.server.hold_ms,
                 "send every answer this many ms late, as an adapter's latency timer holds it")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--fail-at", args.faults.fail_at, "the Nth command gets a wrong reply byte")
      ->check(CLI::PositiveNumber);
  app.add_option("--silent-at", args.faults.silent_at, "from the Nth command on, answer nothing")
      ->check(CLI::PositiveNumber);
  // The last offset allowed is FlashSize - 1: with 256 KiB of flash that is 262143.
  auto* flip = app.add_option("--flip-flash", args.flip, "flash reads return this byte inverted")
                   ->check(CLI::Range(0u, kelvo::FlashSize - 1));
  app.add_flag("--echo", args.faults.echo, "echo every received byte before answering");
  app.add_flag("--noise", args.faults.noise,
               "send a few bytes other than 'B' before the probe reply");
  app.add_flag("--verbose", args.verbose, "one line on stderr for each command served");
  // Returns from Run on a bad option, and also after --help or --version, before any device or
  // terminal exists.
  CLI11_PARSE(app, argc, argv);
  if (flip->count() > 0) args.faults.flip_flash = args.flip;

  kelvo::sim::SimDevice device(args.faults);
  // Both memories are filled before the terminal opens, so a programmer cannot connect to a
  // half-loaded device. A flash file that fails to load leaves the EEPROM file unread.
  if (!LoadMemory(args.flash_in, device.flash().data(), kelvo::FlashSize) ||
      !LoadMemory(args.eeprom_in, device.eeprom().data(), kelvo::EepromSize)) {
    return 2;
  }
  if (args.verbose)
    device.log = [](const std::string& line) { std::cerr << "kelvo-sim: " << line << std::endl; };

  // The server keeps a reference to device, so device has to be declared first and go last.
  kelvo::sim::SimServer server(device, args.server);
  std::string error;
  if (!server.Open(&error)) {
    std::cerr << "kelvo-sim: " << error << "\n";
    return 1;
  }
  if (!args.link.empty()) {
    // An old link (from a run that was killed) is replaced; anything else stays where it is.
    struct stat st {};
    // lstat looks at the link itself, so a link whose old terminal is gone still counts as a link
    // and is replaced.
    if (::lstat(args.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      std::cerr << "kelvo-sim: " << args.link
                << " exists and is not a symbolic link; not replacing it\n";
      return 1;
    }
    ::unlink(args.link.c_str());
    // The result of the unlink before this is not looked at: with nothing there it fails
    // harmlessly, and whatever still blocks the path makes symlink fail here with its reason.
    if (::symlink(server.path().c_str(), args.link.c_str()) != 0) {
      std::cerr << "kelvo-sim: " << args.link << ": " << kelvo::SystemWords(errno) << "\n";
      return 1;
    }
  }

  // A signal during the server's wait cuts ppoll short; one that arrives just before it goes
  // unseen for at most the 100 ms that the wait is limited to.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writing to a pipe whose reader has gone then fails with an error instead of ending the process
  // before the memory is saved and the link removed.
  signal(SIGPIPE, SIG_IGN);

  // The window's port list and `kelvo-flash ports` show a running simulator.
  const kelvo::sim::Announcement announcement(kelvo::SimulatorFolder(), server.path());
  // Not fatal: the simulator can still be used by its path. The announcement lasts until Run
  // returns, which covers all of Serve.
  if (!announcement.error().empty()) {
    std::cerr << "kelvo-sim: not shown in port lists: " << announcement.error() << "\n";
  }
  // Printed once the link exists, and flushed by endl, so a script that waits for this line on a
  // pipe gets it before Serve blocks.
  std::cout << server.path() << std::endl;
  server.Serve(g_stop);

  // The result is kept rather than returned at once, so a failed save still removes the link
  // below.
  const bool saved = server.SaveMemory();
  if (!args.link.empty()) {
    // Only our own link: another program may have put something else there meanwhile.
    char target[256];
    // readlink adds no terminating zero, so the string is built from the length it returns. A
    // target cut off at 256 bytes cannot equal path(), which Open reads into 128 bytes, and such a
    // link stays.
    const ssize_t n = ::readlink(args.link.c_str(), target, sizeof target);
    if (n >= 0 && server.path() == std::string(target, static_cast<size_t>(n))) {
      ::unlink(args.link.c_str());
    }
  }
  if (!saved) std::cerr << "kelvo-sim: could not save the memory\n";
  return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  kelvo::OpenClosedStandardStreams();
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo-sim: %s\n", e.what());
    return 1;
  }
}
