#include "jobs/bootloader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "hex/hex_result.h"
#include "jobs/job_log.h"

namespace kelvo {

namespace {
// The largest command: the command byte, a page number and a page of data.
constexpr size_t kMaxCommand = 3 + FlashPageSize;

// Numbers go out low byte first: page 300 (0x012C) is sent as 2C 01. The return value, 3 or 5, is
// the offset at which the command's data begins.
size_t PutHeader(uint8_t* out, uint8_t command, uint16_t first, bool with_second, uint16_t second) {
  out[0] = command;
  out[1] = static_cast<uint8_t>(first & 0xFF);
  out[2] = static_cast<uint8_t>(first >> 8);
  if (!with_second) return 3;
  out[3] = static_cast<uint8_t>(second & 0xFF);
  out[4] = static_cast<uint8_t>(second >> 8);
  return 5;
}
}  // namespace

bool Bootloader::Exchange(Command which, const uint8_t* command, size_t command_len, uint8_t* dest,
                          size_t length, uint8_t reply) {
  // The reply is judged by its position alone; a failed transfer leaves the command byte in the
  // cell, which never equals its reply.
  if (stop_requested_ && stop_requested_()) {
    stopped_ = true;
    return false;
  }
  uint8_t cell = command[0];
  failure_ = CommandFailure{};
  failure_.command = which;
  if (command_len >= 3)
    failure_.page_or_address = static_cast<uint16_t>(command[1] | command[2] << 8);
  if (which == Command::WriteEeprom || which == Command::ReadEeprom) {
    failure_.length = static_cast<uint16_t>(command[3] | command[4] << 8);
  }
  const auto sent_at = std::chrono::steady_clock::now();
  const bool moved = port_.Write(command, command_len) &&
                     (length == 0 || port_.Read(dest, length)) && port_.Read(&cell, 1);
  const bool read = which == Command::ReadFlashPage || which == Command::ReadEeprom;
  if (moved && read && reply_excess_ms_) {
    // 10 bits a byte at 115200 baud, both ways: what the line itself takes.
    const double line_ms = (command_len + length + 1) * 10 * 1000.0 / 115200;
    const double took_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent_at)
            .count();
    reply_excess_ms_->push_back(static_cast<float>(std::max(0.0, took_ms - line_ms)));
  }
  if (!moved) {
    failure_.transfer = port_.LastFailure();
    // A stop that woke a waiting transfer is a stop, not a failed command. The command has gone
    // out: its reply is awaited (briefly) before the port's settings go back, so that a port
    // found with echo on never sends that reply back to the device.
    stopped_ = stop_requested_ && stop_requested_();
    if (stopped_ && failure_.transfer.kind == TransferError::Interrupted) {
      stopped_in_transfer_ = true;
      answered_after_stop_ = port_.SettleAfterStop(kReplyAfterStopMs);
    }
    return false;
  }
  if (cell != reply) {
    failure_.wrong_reply = true;
    failure_.got = cell;
    failure_.expected = reply;
    return false;
  }
  return true;
}

bool Bootloader::WriteFlashPage(uint16_t page, const uint8_t* data) {
  uint8_t command[kMaxCommand];
  const size_t head = PutHeader(command, WriteFlashCmd, page, false, 0);
  std::memcpy(command + head, data, FlashPageSize);
  return Exchange(Command::WriteFlashPage, command, head + FlashPageSize, nullptr, 0,
                  WriteFlashReply);
}

bool Bootloader::ReadFlashPage(uint16_t page, uint8_t* dest) {
  uint8_t command[3];
  PutHeader(command, ReadFlashCmd, page, false, 0);
  return Exchange(Command::ReadFlashPage, command, sizeof command, dest, FlashPageSize,
                  ReadFlashReply);
}

bool Bootloader::WriteEeprom(uint16_t address, uint16_t length, const uint8_t* data) {
  if (length > FlashPageSize) return false;  // more than any job sends
  uint8_t command[kMaxCommand];
  const size_t head = PutHeader(command, WriteEepromCmd, address, true, length);
  std::memcpy(command + head, data, length);
  return Exchange(Command::WriteEeprom, command, head + length, nullptr, 0, WriteEepromReply);
}

bool Bootloader::ReadEeprom(uint16_t address, uint16_t length, uint8_t* dest) {
  uint8_t command[5];
  PutHeader(command, ReadEepromCmd, address, true, length);
  return Exchange(Command::ReadEeprom, command, sizeof command, dest, length, ReadEepromReply);
}

bool Bootloader::ResetDevice() {
  const uint8_t command[1] = {ResetCmd};
  return Exchange(Command::Reset, command, 1, nullptr, 0, ResetReply);
}

}  // namespace kelvo
