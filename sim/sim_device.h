#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hex/hex_result.h"

namespace kelvo::sim {

struct Faults {
  int fail_at = 0;                     // the Nth command (from 1) gets a wrong reply byte; 0: never
  int silent_at = 0;                   // from the Nth command on, nothing is answered; 0: never
  std::optional<uint32_t> flip_flash;  // flash reads return this byte inverted
  bool echo = false;                   // every received byte is echoed before any answer
  bool noise = false;                  // a few bytes other than 'B' before each probe reply
};

// The instrument's bootloader as seen from the line: the probe exchange, then the five
// commands over 256 KiB of flash and 4 KiB of EEPROM. Pure: bytes in, bytes out.
class SimDevice {
 public:
  enum class Phase { AwaitProbe, AwaitConfirm, Command };

  explicit SimDevice(Faults faults = {});

  // Takes one byte from the host and appends the device's answer (if any) to out.
  void Receive(uint8_t byte, std::vector<uint8_t>& out);

  std::array<uint8_t, FlashSize>& flash() { return flash_; }
  std::array<uint8_t, EepromSize>& eeprom() { return eeprom_; }
  Phase phase() const { return phase_; }
  int commands_served() const { return served_; }
  // True once after each reset command.
  bool TakeReset() {
    const bool r = reset_;
    reset_ = false;
    return r;
  }
  // Receives one line per command served (for --verbose).
  std::function<void(const std::string&)> log;

 private:
  void StartCommand(uint8_t byte, std::vector<uint8_t>& out);
  void Execute(std::vector<uint8_t>& out);
  void Note(const std::string& line) {
    if (log) log(line);
  }
  uint16_t Field(size_t at) const {
    return static_cast<uint16_t>(args_[at] | (args_[at + 1] << 8));
  }

  Faults faults_;
  std::array<uint8_t, FlashSize> flash_;
  std::array<uint8_t, EepromSize> eeprom_;
  Phase phase_ = Phase::AwaitProbe;
  uint8_t command_ = 0;
  bool collecting_ = false;
  size_t need_ = 0;
  std::vector<uint8_t> args_;
  int served_ = 0;
  bool reset_ = false;
};

}  // namespace kelvo::sim
