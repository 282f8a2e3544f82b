#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "hex/hex_result.h"
#include "jobs/bootloader.h"
#include "jobs/job_host.h"

namespace kelvo {

inline constexpr std::string_view kOkText = " Ok!\r\n";
inline constexpr std::string_view kFailedText = " Failed!\r\n";
// Ends a file's step when it loaded no data record at all: on the step's line after an Ok, on a
// line of its own after a warning.
inline constexpr std::string_view kNoDataText = " Error: the file holds no data!\r\n";

// A command gave false: " Failed!" unless it was a stop that the front end asked for, which the
// front end reports itself.
inline void LogCommandFailure(JobHost& host, const Bootloader& boot) {
  if (boot.stopped()) return;
  host.AppendLog(kFailedText);
  host.Explain(boot.DescribeFailure());
}

// Part of a memory that a verify compares.
struct ByteRange {
  uint32_t from;
  uint32_t length;
};

// A verify that read back other bytes than were sent: " Failed!", and where they differ: the
// first address with both bytes, the count, and up to list_up_to differing addresses.
void LogMismatch(JobHost& host, const uint8_t* sent, const uint8_t* read,
                 std::initializer_list<ByteRange> ranges, int list_up_to = 0);

// Reads every flash page back into readback and compares it with the image: " Ok!" when equal,
// else the mismatch with up to list_up_to addresses. Failed: a command failed (logged).
enum class Comparison { Equal, Differs, Failed };
Comparison ReadBackFlash(JobHost& host, Bootloader& boot, const uint8_t* image, uint8_t* readback,
                         int list_up_to = 0);

// The two loads of an update and a verify, with their step texts (the flash path is read before
// "Reading Flash File...", the EEPROM path after "Reading EEPROM file..."). Each logs the reader's
// result; false when the job must end. A file that loads no data record at all (an empty file,
// an error page saved under the firmware's name, a raw binary) is never used, whatever the
// reader's result: it would erase the device and verify Ok.
bool LoadFlashFile(JobHost& host, uint8_t* image);
bool LoadEepromFile(JobHost& host, uint8_t* image);

// One command for each flash page, 0 to 511, then the progress (page × 100) / 511. False at the
// first command that fails, with the failure logged. command(page, offset) is the page's command.
template <typename Command>
bool ForEachFlashPage(JobHost& host, const Bootloader& boot, Command command) {
  for (uint32_t page = 0; page < FlashPageCount; ++page) {
    if (!command(static_cast<uint16_t>(page), page * FlashPageSize)) {
      LogCommandFailure(host, boot);
      return false;
    }
    host.SetProgress(static_cast<int>(page * 100 / 511));
  }
  return true;
}

// The same for the 128 EEPROM blocks of 32 bytes, with the progress (block × 100) / 128.
// command(address) is the block's command.
template <typename Command>
bool ForEachEepromBlock(JobHost& host, const Bootloader& boot, Command command) {
  for (uint32_t block = 0; block < EepromBlockCount; ++block) {
    if (!command(static_cast<uint16_t>(block * EepromBlockSize))) {
      LogCommandFailure(host, boot);
      return false;
    }
    host.SetProgress(static_cast<int>(block * 100 / 128));
  }
  return true;
}

}  // namespace kelvo
