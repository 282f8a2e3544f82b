/*
 * Plays the bootloader's side of the serial protocol, one received byte at a time. Receive answers
 * the probe 'A' with 'B', waits for the programmer's 'B', then has StartCommand set how many
 * argument bytes follow; with the last of them Execute acts on the memories and appends the answer
 * to out. Phase and partial command are kept between calls, so a command may arrive in pieces of
 * any size.
 */
#include "sim/sim_device.h"

#include <cstdio>

namespace kelvo::sim {

namespace {
// None of these is 'B' (0x42), so a programmer that skips to the first 'B' still finds the real
// reply.
constexpr uint8_t kNoise[] = {0x00, 0x5A, 0xFF};

std::string Hex(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}
}  // namespace

SimDevice::SimDevice(Faults faults) : faults_(faults) {
  flash_.fill(0xFF);
  eeprom_.fill(0xFF);
}

void SimDevice::Receive(uint8_t byte, std::vector<uint8_t>& out) {
  // Comes before the phases, so bytes that get no answer are echoed too.
  if (faults_.echo) out.push_back(byte);
  auto answer_probe = [&] {
    if (faults_.noise) out.insert(out.end(), std::begin(kNoise), std::end(kNoise));
    out.push_back('B');
    phase_ = Phase::AwaitConfirm;
  };
  switch (phase_) {
    case Phase::AwaitProbe:
      if (byte == 'A') {
        answer_probe();
        Note("probe answered");
      }
      return;
    case Phase::AwaitConfirm:
      // A probe that crossed the reply on the line is answered again.
      if (byte == 'A') {
        answer_probe();
      } else if (byte == 'B') {
        phase_ = Phase::Command;
        Note("probe confirmed");
      }
      return;
    case Phase::Command:
      // While collecting, a byte is data whatever its value: an 'A' inside a page does not restart
      // the probe.
      if (!collecting_) {
        StartCommand(byte, out);
        return;
      }
      args_.push_back(byte);
      // The EEPROM commands' length field decides how much data follows a write.
      if (command_ == '4' && args_.size() == 4) need_ = 4 + Field(2);
      // An EEPROM write of 3 bytes starts with need_ at 4 and goes to 7 at the fourth argument;
      // with length 0 it stays 4 and runs at once.
      if (args_.size() == need_) Execute(out);
      return;
  }
}

void SimDevice::StartCommand(uint8_t byte, std::vector<uint8_t>& out) {
  args_.clear();
  command_ = byte;
  switch (byte) {
    case '0':
      need_ = 2 + FlashPageSize;
      break;
    case '2':
      need_ = 2;
      break;
    case '4':
    case '6':
      need_ = 4;
      break;
    case '8':
      need_ = 0;
      break;
    case 'A':
      // A programmer that connects again while the bootloader waits for commands.
      if (faults_.noise) out.insert(out.end(), std::begin(kNoise), std::end(kNoise));
      out.push_back('B');
      phase_ = Phase::AwaitConfirm;
      Note("probe answered");
      return;
    default:
      // collecting_ stays false, so the next byte is again taken as a command.
      Note("unknown command byte " + Hex(byte) + ", no reply");
      return;
  }
  collecting_ = true;
  // No further byte would trigger a command without arguments, so it runs here.
  if (need_ == 0) Execute(out);
}

void SimDevice::Execute(std::vector<uint8_t>& out) {
  // Cleared before the early returns below, so the next byte starts a new command even after a
  // refused one.
  collecting_ = false;
  const int number = ++served_;
  // silent_at holds from that command on, while fail_at hits a single one; numbers start at 1, so
  // a fail_at of 0 matches nothing.
  const bool silent = faults_.silent_at > 0 && number >= faults_.silent_at;
  const bool wrong = faults_.fail_at == number;
  const uint8_t reply = static_cast<uint8_t>(command_ + 1);
  const std::string tag = "#" + std::to_string(number) + " ";
  // Returns before the switch: an unanswered write changes no memory and an unanswered reset does
  // not happen.
  if (silent) {
    Note(tag + "command " + Hex(command_) + " not answered (silent)");
    return;
  }
  // A good reply to '0' (0x30) is 0x31; the wrong one sends 0x30 back.
  const uint8_t reply_sent = wrong ? command_ : reply;

  switch (command_) {
    case '0': {
      const uint16_t page = Field(0);
      if (page >= FlashPageCount) {
        Note(tag + "write flash page " + std::to_string(page) + ": no such page, no reply");
        return;
      }
      if (!wrong) std::copy(args_.begin() + 2, args_.end(), flash_.begin() + page * FlashPageSize);
      Note(tag + "write flash page " + std::to_string(page));
      break;
    }
    case '2': {
      const uint16_t page = Field(0);
      if (page >= FlashPageCount) {
        Note(tag + "read flash page " + std::to_string(page) + ": no such page, no reply");
        return;
      }
      const uint32_t start = page * FlashPageSize;
      for (uint32_t i = 0; i < FlashPageSize; ++i) {
        uint8_t b = flash_[start + i];
        // Only the byte sent is inverted, 0x3C going out as 0xC3; flash_ itself keeps its value.
        if (faults_.flip_flash && *faults_.flip_flash == start + i) b = static_cast<uint8_t>(~b);
        out.push_back(b);
      }
      Note(tag + "read flash page " + std::to_string(page));
      break;
    }
    case '4':
    case '6': {
      const uint16_t address = Field(0);
      const uint16_t length = Field(2);
      const bool writing = command_ == '4';
      const std::string what = std::string(writing ? "write" : "read") + " eeprom " +
                               std::to_string(address) + "+" + std::to_string(length);
      // Summed in 32 bits: 65535 + 2 gives 65537 and is refused, where 16 bits would wrap to 1.
      if (static_cast<uint32_t>(address) + length > EepromSize) {
        Note(tag + what + ": beyond the EEPROM, no reply");
        return;
      }
      if (writing && !wrong) {
        std::copy(args_.begin() + 4, args_.end(), eeprom_.begin() + address);
      } else if (!writing) {
        out.insert(out.end(), eeprom_.begin() + address, eeprom_.begin() + address + length);
      }
      Note(tag + what);
      break;
    }
    case '8':
      Note(tag + "reset");
      // With a wrong reply the reset does not take place, and the device goes on waiting for
      // commands.
      if (!wrong) {
        reset_ = true;
        phase_ = Phase::AwaitProbe;
      }
      break;
  }
  if (wrong) Note(tag + "wrong reply " + Hex(reply_sent) + " (fail-at)");
  // The reply byte goes last, after the data of a read.
  out.push_back(reply_sent);
}

}  // namespace kelvo::sim
