#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jobs/job_host.h"
#include "link/port.h"

namespace kelvo {

// The bootloader's five stop-and-wait commands. Each is true when the reply byte at its position
// was the expected one; a transfer that fails or a device that stays silent makes it false.
class Bootloader {
 public:
  enum : uint8_t {
    WriteFlashCmd = '0',
    WriteFlashReply = '1',
    ReadFlashCmd = '2',
    ReadFlashReply = '3',
    WriteEepromCmd = '4',
    WriteEepromReply = '5',
    ReadEepromCmd = '6',
    ReadEepromReply = '7',
    ResetCmd = '8',
    ResetReply = '9',
  };

  // stop_requested, when given, is asked before every command: a front end that can interrupt a
  // job (the command line on Ctrl-C) ends it at a command boundary.
  // reply_excess_ms, when given, takes for each read how much later than the line's own time
  // its reply came (a read asks the device for no work, so the rest is the adapter's).
  explicit Bootloader(Port& port, std::function<bool()> stop_requested = nullptr,
                      std::vector<float>* reply_excess_ms = nullptr)
      : port_(port),
        stop_requested_(std::move(stop_requested)),
        reply_excess_ms_(reply_excess_ms) {}

  bool WriteFlashPage(uint16_t page, const uint8_t* data);
  bool ReadFlashPage(uint16_t page, uint8_t* dest);
  bool WriteEeprom(uint16_t address, uint16_t length, const uint8_t* data);
  bool ReadEeprom(uint16_t address, uint16_t length, uint8_t* dest);
  bool ResetDevice();

  // How long a stop waits for the reply of the command in flight: a reply takes milliseconds,
  // and a silent device is still left within a moment of the stop.
  static constexpr int kReplyAfterStopMs = 1000;

  // Whether the last command was refused or cut short because a stop had been requested.
  bool stopped() const { return stopped_; }
  // Whether the device answered the command in flight after the stop.
  bool answered_after_stop() const { return answered_after_stop_; }
  // A stop's command in flight: none when the stop came before the command was sent.
  InFlight in_flight() const {
    if (!stopped_ || !stopped_in_transfer_) return InFlight::None;
    return answered_after_stop_ ? InFlight::Answered : InFlight::Unanswered;
  }
  // What the last failed command was and why.
  const CommandFailure& failure() const { return failure_; }

 private:
  // Sends the command's bytes in one write, reads length data bytes into dest, then the reply.
  bool Exchange(Command which, const uint8_t* command, size_t command_len, uint8_t* dest,
                size_t length, uint8_t reply);

  Port& port_;
  std::function<bool()> stop_requested_;
  std::vector<float>* reply_excess_ms_;
  bool stopped_ = false;
  bool answered_after_stop_ = false;
  bool stopped_in_transfer_ = false;
  CommandFailure failure_;
};

}  // namespace kelvo
