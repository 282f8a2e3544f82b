// A full update and a read-out against kelvo-sim: with --pace, each job's wall time against the
// line-rate bound (every byte of every command and reply at 10 bits / 115200 baud, one after
// the other); without it, the host's own time per command on a pseudo-terminal.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hex/hex_file.h"
#include "jobs/session.h"
#include "tests/support/fakes.h"
#include "tests/support/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kByteSeconds = 10.0 / 115200.0;

using Host = kelvo::test::RecordingHost;

// Runs one job over a link that is already up; returns its wall time in seconds.
double TimeJob(kelvo::Session& p, Host& host) {
  kelvo::Controller& c = p.controller();
  host.log.clear();
  host.events.clear();
  host.progress.clear();
  const auto start = Clock::now();
  c.OnGo();
  // Ask for the job's end far more often than the window's 50 ms tick, to time the job itself.
  while (c.state() != kelvo::ConnState::Connected) c.Advance(kelvo::ControllerEvent::Tick);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Connect(kelvo::Session& p, const std::string& path) {
  kelvo::Controller& c = p.controller();
  if (!c.OnConnect(path)) return false;
  for (int i = 0; i < 200 && c.state() != kelvo::ConnState::Connected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.OnTimer();
  }
  return c.state() == kelvo::ConnState::Connected;
}

}  // namespace

int main(int argc, char** argv) {
  // "unpaced" or "paced" runs one half only.
  const std::string only = argc > 1 ? argv[1] : "";
  char dir_template[] = "/tmp/kelvo-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  std::vector<uint8_t> image(kelvo::FlashSize);
  for (uint32_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  Host host;
  host.flash_path = dir + "/flash.hex";
  host.eeprom_path = dir + "/eeprom.hex";
  kelvo::WriteHexFile(image.data(), host.flash_path, kelvo::FlashSize);
  kelvo::WriteHexFile(image.data(), host.eeprom_path, kelvo::EepromSize);

  // Bytes on the line: flash pages written and read back (3 + 512 + 1 each way), the two
  // EEPROM fields written and read (5 + n + 1), the reset (1 + 1); a read-out reads every page
  // and 128 EEPROM blocks.
  const double update_bytes = 512.0 * 516 * 2 + (8 + 9) * 2 + 2;
  const double readout_bytes = 512.0 * 516 + 128.0 * 38;
  const int update_commands = 512 * 2 + 2 * 2 + 1;
  const int readout_commands = 512 + 128;

  for (bool pace : {false, true}) {
    if ((only == "unpaced" && pace) || (only == "paced" && !pace)) continue;
    kelvo::test::SimProcess sim(pace ? std::vector<std::string>{"--pace"}
                                     : std::vector<std::string>{});
    kelvo::test::RecordingLog controller_log;
    kelvo::Session session(host, controller_log);
    if (!Connect(session, sim.path())) {
      std::fprintf(stderr, "no link to the simulator\n");
      return 1;
    }
    host.write_to_mcu = true;
    const double update = TimeJob(session, host);
    const bool update_ok = host.log.find("Resetting the Instrument... Ok!") != std::string::npos;
    // After its reset the simulated bootloader wants a new probe exchange.
    session.controller().OnStop();
    Connect(session, sim.path());
    host.write_to_mcu = false;
    host.flash_path = dir + "/back-flash.hex";
    host.eeprom_path = dir + "/back-eeprom.hex";
    const double readout = TimeJob(session, host);
    const bool readout_ok = host.log.find("Writing EEPROM file... Ok!") != std::string::npos;
    host.flash_path = dir + "/flash.hex";
    host.eeprom_path = dir + "/eeprom.hex";
    if (!update_ok || !readout_ok) {
      std::fprintf(stderr, "a job failed:\n%s\n", host.log.c_str());
      return 1;
    }
    if (pace) {
      const double ub = update_bytes * kByteSeconds, rb = readout_bytes * kByteSeconds;
      std::printf("paced update:    %.3f s, line-rate bound %.3f s, ratio %.4f (target <= 1.02)\n",
                  update, ub, update / ub);
      std::printf("paced read-out:  %.3f s, line-rate bound %.3f s, ratio %.4f (target <= 1.02)\n",
                  readout, rb, readout / rb);
    } else {
      std::printf("unpaced update:   %.1f ms, %.1f us per command (%d commands; target <= 60 us)\n",
                  update * 1e3, update * 1e6 / update_commands, update_commands);
      std::printf("unpaced read-out: %.1f ms, %.1f us per command (%d commands; target <= 60 us)\n",
                  readout * 1e3, readout * 1e6 / readout_commands, readout_commands);
    }
    std::fflush(stdout);
  }
  std::string cleanup = "rm -rf " + dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
