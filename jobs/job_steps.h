#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "jobs/bootloader.h"
#include "jobs/job_host.h"
#include "jobs/jobs.h"

namespace kelvo {

// Bytes on the line for one command and its reply: the command's header, the data one way, the
// reply byte.
inline constexpr uint32_t kFlashPageWireBytes = 3 + FlashPageSize + 1;
inline constexpr uint32_t EepromWireBytes(uint32_t length) {
  return 5 + length + 1;
}

// Part of a memory that a verify compares.
struct ByteRange {
  uint32_t from;
  uint32_t length;
};

// A job's side of the contract: its phases, progress and failures, sent to the host as events.
class JobReport {
 public:
  explicit JobReport(JobHost& host) : host_(host) {}

  void Start(Phase phase, uint32_t units = 0, uint32_t wire_bytes = 0);
  void Progress(uint32_t done, uint32_t units, int position) {
    host_.OnEvent(ProgressMoved{done, units, position});
  }
  // The bar back at the start, between phases.
  void ResetPosition() { Progress(0, 0, 0); }
  void Ok() { End(PhaseOutcome::Ok); }
  void End(PhaseOutcome outcome, HexResult file_result = HexResult::Ok) {
    host_.OnEvent(PhaseEnded{phase_, outcome, file_result});
  }
  void Failed(std::variant<CommandFailure, Mismatch, FileFailure> facts);
  // A command gave false: the phase failed, unless it was a stop the front end asked for.
  void CommandFailed(const Bootloader& boot);
  // The device holds other bytes than the image in ranges: the phase failed, with the first
  // difference, the count and up to list_up_to differing addresses.
  void Differs(const uint8_t* image, const uint8_t* readback, std::span<const ByteRange> ranges,
               int list_up_to);
  void Send(const JobEvent& event) { host_.OnEvent(event); }

  JobHost& host() { return host_; }

 private:
  JobHost& host_;
  Phase phase_ = Phase::ReadingFlashFile;
};

// A phase over the flash pages 0 to 511: one command a page, then the progress
// (page × 100) / (pages − 1). False at the first command that fails, with the failure reported.
// command(page, offset) is the page's command.
template <typename Command>
bool FlashPass(JobReport& report, Phase phase, const Bootloader& boot, Command command) {
  report.Start(phase, FlashPageCount, FlashPageCount * kFlashPageWireBytes);
  for (uint32_t page = 0; page < FlashPageCount; ++page) {
    if (!command(static_cast<uint16_t>(page), page * FlashPageSize)) {
      report.CommandFailed(boot);
      return false;
    }
    report.Progress(page + 1, FlashPageCount, static_cast<int>(page * 100 / (FlashPageCount - 1)));
  }
  return true;
}

// The same over the 128 EEPROM blocks of 32 bytes, with the progress (block × 100) / blocks.
// command(address) is the block's command.
template <typename Command>
bool EepromPass(JobReport& report, const Bootloader& boot, Command command) {
  for (uint32_t block = 0; block < EepromBlockCount; ++block) {
    if (!command(static_cast<uint16_t>(block * EepromBlockSize))) {
      report.CommandFailed(boot);
      return false;
    }
    report.Progress(block + 1, EepromBlockCount, static_cast<int>(block * 100 / EepromBlockCount));
  }
  return true;
}

// The file's path, asked now.
inline std::string PathOf(const JobFile& file) {
  return file.path ? file.path() : std::string();
}

// Loads the flash or the EEPROM file into image at its step ("Reading Flash File...", the path
// asked before it; "Reading EEPROM file...", the path asked after it) and reports the reader's
// result. False when the job must end. A file that loads no data record at all (an empty file, an
// error page saved under the firmware's name, a raw binary) is never used, whatever the reader's
// result: it would erase the device and verify Ok.
bool LoadFlashFile(JobReport& report, const JobFile& file, uint8_t* image);
bool LoadEepromFile(JobReport& report, const JobFile& file, uint8_t* image);

// "Verifying Flash...": reads every flash page back and compares it with the image.
enum class Comparison { Equal, Differs, Failed };
Comparison ReadBackFlash(JobReport& report, Bootloader& boot, const uint8_t* image,
                         uint8_t* readback, int list_up_to = 0);

// The EEPROM commands of an update's writing or its read-back: the 128 blocks when whole, else
// the two fields and then the per-unit bytes.
std::vector<EepromField> EepromCommands(bool whole, std::span<const UnitBytes> unit_bytes);
uint32_t EepromWireTotal(bool whole, std::span<const UnitBytes> unit_bytes = {});
// Puts the per-unit bytes into the EEPROM image, over the file's.
void PlaceUnitBytes(uint8_t* image, std::span<const UnitBytes> unit_bytes);

// "Verifying EEPROM...": reads back the EEPROM, whole or its fields and the per-unit bytes, and
// compares it with the image. An update compares each command's bytes as soon as they are read
// (first_field_ends); a verify compares them all and reports every difference.
Comparison ReadBackEeprom(JobReport& report, Bootloader& boot, const uint8_t* image,
                          uint8_t* readback, bool whole, std::span<const UnitBytes> unit_bytes,
                          bool first_field_ends, int list_up_to = 0);

// Runs commands one after the other, with the progress (i + 1) × 100 / commands; false at the
// first that fails, with the failure reported. command(field) is the command.
template <typename Command>
bool EepromCommandPass(JobReport& report, const Bootloader& boot,
                       std::span<const EepromField> commands, Command command) {
  const auto count = static_cast<uint32_t>(commands.size());
  for (uint32_t i = 0; i < count; ++i) {
    if (!command(commands[i])) {
      report.CommandFailed(boot);
      return false;
    }
    report.Progress(i + 1, count, static_cast<int>((i + 1) * 100 / count));
  }
  return true;
}

}  // namespace kelvo
