// The one renderer of the jobs' events: the exact log texts and reasons every front end shows.
#include "jobs/job_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/system_error.h"

namespace kelvo {
namespace {

// A phase's start text has no line end, and its end text begins with a space and closes with CRLF,
// so the two join into one log line. A NoData end that also carries a reader's result prints that
// warning first, then puts its error on a second line without the leading space. Stopped ends,
// progress, FlashWritten and JobFailed give an empty text and add nothing to the log.
TEST(JobLog, EventsRenderTheLogTextsByteForByte) {
  const struct {
    JobEvent event;
    std::string text;
  } cases[] = {
      {PhaseStarted{Phase::ReadingFlashFile}, "Reading Flash File..."},
      {PhaseStarted{Phase::WritingFlash, 512, 512 * 516}, "Writing Flash..."},
      {PhaseStarted{Phase::VerifyingFlash}, "Verifying Flash..."},
      {PhaseStarted{Phase::ReadingFlash}, "Reading Flash..."},
      {PhaseStarted{Phase::WritingFlashFile}, "Writing Flash file..."},
      {PhaseStarted{Phase::ReadingEepromFile}, "Reading EEPROM file..."},
      {PhaseStarted{Phase::WritingEeprom}, "Writing EEPROM..."},
      {PhaseStarted{Phase::VerifyingEeprom}, "Verifying EEPROM..."},
      {PhaseStarted{Phase::ReadingEeprom}, "Reading EEPROM..."},
      {PhaseStarted{Phase::WritingEepromFile}, "Writing EEPROM file..."},
      {PhaseStarted{Phase::Resetting}, "Resetting the Instrument..."},
      {PhaseEnded{Phase::WritingFlash, PhaseOutcome::Ok}, " Ok!\r\n"},
      {PhaseEnded{Phase::WritingFlash, PhaseOutcome::Failed}, " Failed!\r\n"},
      {PhaseEnded{Phase::WritingFlash, PhaseOutcome::Stopped}, ""},
      {PhaseEnded{Phase::ReadingFlashFile, PhaseOutcome::Warning, HexResult::CheckSum},
       " Warning: check sum!\r\n"},
      {PhaseEnded{Phase::ReadingFlashFile, PhaseOutcome::Failed, HexResult::OpenError},
       " Error: opening file!\r\n"},
      {PhaseEnded{Phase::WritingFlashFile, PhaseOutcome::Failed, HexResult::CreateError},
       " Error: creating file!\r\n"},
      {PhaseEnded{Phase::ReadingEepromFile, PhaseOutcome::NoData},
       " Error: the file holds no data!\r\n"},
      {PhaseEnded{Phase::ReadingFlashFile, PhaseOutcome::NoData, HexResult::LongLine},
       " Warning: long line!\r\nError: the file holds no data!\r\n"},
      {ProgressMoved{1, 512, 0}, ""},
      {FlashWritten{512}, ""},
      {JobFailed{Phase::WritingFlash, CommandFailure{}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.event), c.text) << c.text;
}

TEST(JobLog, FailureReasons) {
  // The flash address is the page number times 512: 17 * 512 = 8704 = 0x02200, in five hex digits.
  // The flag true selects the wording for a reply that came but was wrong.
  CommandFailure wrong{Command::WriteFlashPage, 17, 0, true, 0x00, '1', {}};
  // With the flag false the reason comes from the transfer error, here 500 ms of silence, and the
  // two reply bytes are left out. EEPROM addresses have three hex digits.
  CommandFailure silent{
      Command::ReadEeprom, 0x0E, 3, false, 0, 0, {TransferError::Silent, 0, 500, {}}};
  CommandFailure reset{Command::Reset, 0, 0, true, '8', '9', {}};
  // A count of 1 gives the singular "byte differs" and no address list.
  Mismatch one{0x3E8, 0x12, 0xED, 1, {}};
  // Twelve bytes differ but three addresses are held, so the printed list ends in "...".
  Mismatch many{0x10, 0x00, 0xFF, 12, {0x10, 0x11, 0x12}};
  // File rows take their system wording from SystemWords, as it varies between platforms. A
  // nonzero line number follows the path (":3"), and a control character in a name is printed as
  // an escape, so it cannot act on a terminal.
  const struct {
    JobFailed failed;
    std::string reason;
  } cases[] = {
      {{Phase::WritingFlash, wrong},
       "write flash page 17 (0x02200): wrong reply byte 0x00, expected 0x31 ('1')"},
      {{Phase::VerifyingEeprom, silent}, "read EEPROM 0x00E, 3 bytes: no reply within 500 ms"},
      {{Phase::Resetting, reset}, "reset: wrong reply byte 0x38, expected 0x39 ('9')"},
      {{Phase::VerifyingFlash, one},
       "verify: first difference at 0x003E8 (device 0x12, file 0xED); 1 byte differs"},
      {{Phase::VerifyingFlash, many},
       "verify: first difference at 0x00010 (device 0x00, file 0xFF); 12 bytes differ; "
       "differing addresses: 0x00010, 0x00011, 0x00012, ..."},
      {{Phase::ReadingFlashFile, FileFailure{"/x/f.hex", HexResult::OpenError, 0, ENOENT}},
       "/x/f.hex: Error: opening file! (" + SystemWords(ENOENT) + ")"},
      {{Phase::ReadingFlashFile, FileFailure{"/x/f.hex", HexResult::ReadError, 3, 0}},
       "/x/f.hex:3: Error: reading file!"},
      {{Phase::ReadingEepromFile, FileFailure{"e\x1b.hex", HexResult::Ok, 0, 0, true}},
       "e\\x1B.hex: holds no data (an empty file, or not Intel HEX); nothing was written"},
      {{Phase::WritingEepromFile, FileFailure{"/ro/e.hex", HexResult::CreateError, 0, EACCES}},
       "/ro/e.hex: " + SystemWords(EACCES)},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureReason(c.failed), c.reason);
}

}  // namespace
}  // namespace kelvo
