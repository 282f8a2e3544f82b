/*
 * Builds the English text for job events, failure facts, link events and window notes; it only
 * returns strings and keeps nothing between calls. A phase reaches the log in pieces: LogText
 * gives an open line at PhaseStarted and its ending at PhaseEnded, and after a JobFailed,
 * ReasonLine adds what that ending left unsaid. FailureReason gives the full reason instead,
 * choosing a describer by the kind of facts the failure holds. Log texts carry their own "\r\n",
 * while reasons come back without one so that they can stand inside a longer sentence.
 */
#include "jobs/job_log.h"

#include <cstdio>
#include <cstring>

#include "base/printable.h"
#include "base/system_error.h"

namespace kelvo {

namespace {

// The leading space matters: the text continues the open line "Writing Flash...", giving "Writing
// Flash... Ok!".
constexpr std::string_view kOkText = " Ok!\r\n";
constexpr std::string_view kFailedText = " Failed!\r\n";
// Ends a file's step when it loaded no data record at all: on the step's line after an Ok, on a
// line of its own after a warning.
constexpr std::string_view kNoDataText = " Error: the file holds no data!\r\n";

// A result's log text without its leading space and line end.
std::string Trimmed(std::string_view text) {
  // Each end is cut only if present, and once at most, so " Ok!\r\n" becomes "Ok!" and bare words
  // stay whole. The size test must come first: on a shorter text, size() - 2 would wrap round and
  // substr would throw.
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
  return std::string(text);
}

std::string PhaseEndText(const PhaseEnded& e) {
  switch (e.outcome) {
    case PhaseOutcome::Ok:
      return std::string(kOkText);
    case PhaseOutcome::Warning:
      return std::string(HexResultText(e.file_result));
    case PhaseOutcome::NoData:
      if (e.file_result == HexResult::Ok) return std::string(kNoDataText);
      // The result's text has already ended the step's line, so the no-data text starts a new one
      // and drops its leading space.
      return std::string(HexResultText(e.file_result)) + std::string(kNoDataText.substr(1));
    case PhaseOutcome::Failed:
      // A file that could not be loaded ends its phase with the reader's result, and that text
      // replaces " Failed!". Failed commands and mismatches leave the result at Ok, and so get the
      // plain word.
      if (e.file_result != HexResult::Ok) return std::string(HexResultText(e.file_result));
      return std::string(kFailedText);
    case PhaseOutcome::Stopped:
      break;  // the front end says where the log stands
  }
  return {};
}

// The count covers every difference, while the list may be shorter or empty, depending on the
// limit given to JobReport::Differs. With a count of 5 and two listed addresses the text ends
// "0x00010, 0x00011, ...".
std::string DescribeMismatch(const Mismatch& m) {
  char why[160];
  std::snprintf(why, sizeof why,
                "verify: first difference at 0x%05X (device 0x%02X, file 0x%02X); %u %s", m.first,
                m.device, m.file, m.count, m.count == 1 ? "byte differs" : "bytes differ");
  std::string text = why;
  if (!m.listed.empty()) {
    text += "; differing addresses: ";
    for (size_t i = 0; i < m.listed.size(); ++i) {
      char address[16];
      std::snprintf(address, sizeof address, "%s0x%05X", i ? ", " : "", m.listed[i]);
      text += address;
    }
    if (m.count > m.listed.size()) text += ", ...";
  }
  return text;
}

// In these phases the step's own ending already carries the reader's result, so ReasonLine adds
// only the system's reason. A failed save is not among them and gets its full reason there.
bool IsLoad(Phase phase) {
  return phase == Phase::ReadingFlashFile || phase == Phase::ReadingEepromFile;
}

std::string DescribeFileFailure(Phase phase, const FileFailure& f) {
  // An empty path box: the system's words for opening "" would contradict the reason.
  if (f.path.empty()) return "no file was named";
  std::string why = Printable(f.path);
  // This goes before the result's words, because a file without data can still have the result Ok,
  // and "Ok" would be no reason for a failure.
  if (f.no_data)
    return why + ": holds no data (an empty file, or not Intel HEX); nothing was written";
  // A save has no line number or reader's result to show; its reason is the system error, plus the
  // temporary file if one stayed behind.
  if (phase == Phase::WritingFlashFile || phase == Phase::WritingEepromFile) {
    return why + ": " + FileErrorText(f.error_number) + LeftBehindText(f.left_behind);
  }
  if (f.line > 0) why += ":" + std::to_string(f.line);
  why += ":" + std::string(" ") + Trimmed(HexResultText(f.result));
  if (f.error_number != 0) why += std::string(" (") + FileErrorText(f.error_number) + ")";
  return why;
}

// The nine instruction texts and the empty line after them, written when the window is up.
constexpr std::string_view kInstructions =
    "1) Turn off the Instrument;\r\n"
    "2) Connect the Instrument to the PC;\r\n"
    "3) Select port;\r\n"
    "4) Press \"Connect\";\r\n"
    "5) Turn on the Instrument;\r\n"
    "6) Select \"Write to MCU\" to update firmware, or \"Read from MCU\" to save current \r\n"
    "    firmware to files (Flash & EEPROM).\r\n"
    "    Leave \"Rewrite All EEPROM Data\" unchecked!;\r\n"
    "7) Select files (Flash & EEPROM);\r\n"
    "8) Press \"Go!\", process will take about 60 seconds, see the results in the Log window;\r\n"
    "9) Close the program.\r\n\r\n";

}  // namespace

// The text starts with "; " because it is appended to a finished reason, and the empty result lets
// callers append it without a test.
std::string LeftBehindText(const std::string& left_behind) {
  if (left_behind.empty()) return {};
  return "; its temporary file " + Printable(left_behind) + " could not be removed: delete it";
}

// The switch has no default, so a compiler that warns about unhandled enum values points here when
// a Phase is added. The log shows these words as they stand, capitals included, so an edit here
// changes the log.
std::string_view PhaseTitle(Phase phase) {
  switch (phase) {
    case Phase::ReadingFlashFile:
      return "Reading Flash File";
    case Phase::WritingFlash:
      return "Writing Flash";
    case Phase::VerifyingFlash:
      return "Verifying Flash";
    case Phase::ReadingFlash:
      return "Reading Flash";
    case Phase::WritingFlashFile:
      return "Writing Flash file";
    case Phase::ReadingEepromFile:
      return "Reading EEPROM file";
    case Phase::WritingEeprom:
      return "Writing EEPROM";
    case Phase::VerifyingEeprom:
      return "Verifying EEPROM";
    case Phase::ReadingEeprom:
      return "Reading EEPROM";
    case Phase::WritingEepromFile:
      return "Writing EEPROM file";
    case Phase::Resetting:
      return "Resetting the Instrument";
    case Phase::ReadingEepromBytes:
      return "Reading EEPROM bytes";
  }
  return {};
}

// These words are separate from PhaseTitle's, so rewording the log does not touch what programs
// read. A new Phase needs an entry in both; without one, the word is empty.
std::string_view PhaseWord(Phase phase) {
  switch (phase) {
    case Phase::ReadingFlashFile:
      return "reading_flash_file";
    case Phase::WritingFlash:
      return "writing_flash";
    case Phase::VerifyingFlash:
      return "verifying_flash";
    case Phase::ReadingFlash:
      return "reading_flash";
    case Phase::WritingFlashFile:
      return "writing_flash_file";
    case Phase::ReadingEepromFile:
      return "reading_eeprom_file";
    case Phase::WritingEeprom:
      return "writing_eeprom";
    case Phase::VerifyingEeprom:
      return "verifying_eeprom";
    case Phase::ReadingEeprom:
      return "reading_eeprom";
    case Phase::WritingEepromFile:
      return "writing_eeprom_file";
    case Phase::Resetting:
      return "resetting";
    case Phase::ReadingEepromBytes:
      return "reading_eeprom_bytes";
  }
  return {};
}

std::string_view OutcomeWord(PhaseOutcome outcome) {
  switch (outcome) {
    case PhaseOutcome::Ok:
      return "ok";
    case PhaseOutcome::Warning:
      return "warning";
    case PhaseOutcome::NoData:
      return "no_data";
    case PhaseOutcome::Failed:
      return "failed";
    // Leaves the switch for the last return, which also serves a value outside the enum.
    case PhaseOutcome::Stopped:
      break;
  }
  return "stopped";
}

std::string LinkText(const LinkEvent& event) {
  const std::string port = Printable(event.port);
  char wait[32];
  // %g drops trailing zeros, so 60.0 prints as "60" and 2.5 as "2.5".
  std::snprintf(wait, sizeof wait, "%g", event.wait_s);
  switch (event.step) {
    case LinkStep::WaitingForPort:
      return "waiting for " + port + " to appear";
    case LinkStep::StillConnecting:
      return "no answer yet from " + port + ": switch the instrument on";
    case LinkStep::OpenFailed:
      return "cannot open " + port + ": " + DescribePortError(event.error);
    case LinkStep::NoAnswer:
      return std::string("no answer from the bootloader within ") + wait +
             " s (is the instrument switched on?)";
    case LinkStep::Disconnected:
      return port + ": device disconnected";
    case LinkStep::ThreadFailed:
      return "cannot start the job thread";
    // These two steps give an empty string, which a caller must take as nothing to show.
    case LinkStep::Connected:
    case LinkStep::Stopped:
      break;
  }
  return {};
}

std::string LinkLogText(const LinkEvent& event) {
  // Only this step has a text here. It has no leading space, since the "Connecting... " it
  // completes already ends in one.
  if (event.step != LinkStep::NoAnswer) return {};
  char wait[32];
  std::snprintf(wait, sizeof wait, "%g", event.wait_s);
  return std::string("no answer within ") + wait + " s\r\n";
}

std::string LogText(const JobEvent& event) {
  if (const auto* started = std::get_if<PhaseStarted>(&event)) {
    // No line end here: the line stays open until the text for the matching PhaseEnded closes it.
    return std::string(PhaseTitle(started->phase)) + "...";
  }
  if (const auto* ended = std::get_if<PhaseEnded>(&event)) return PhaseEndText(*ended);
  return {};
}

std::string ResultWords(HexResult result) {
  return Trimmed(HexResultText(result));
}

// page_or_address is a page number for the flash commands and a byte address for the EEPROM ones.
// Only the first is multiplied by the page size: page 17 of 512 bytes shows as 0x02200.
std::string DescribeCommandFailure(const CommandFailure& f) {
  char what[96];
  switch (f.command) {
    case Command::WriteFlashPage:
    case Command::ReadFlashPage:
      std::snprintf(what, sizeof what, "%s flash page %u (0x%05X)",
                    f.command == Command::WriteFlashPage ? "write" : "read", f.page_or_address,
                    f.page_or_address * FlashPageSize);
      break;
    case Command::WriteEeprom:
    case Command::ReadEeprom:
      std::snprintf(what, sizeof what, "%s EEPROM 0x%03X, %u bytes",
                    f.command == Command::WriteEeprom ? "write" : "read", f.page_or_address,
                    f.length);
      break;
    case Command::Reset:
      std::snprintf(what, sizeof what, "reset");
      break;
  }
  std::string text = what;
  // Two kinds of failure: a reply came but held another byte than expected, or the transfer itself
  // failed and the port's reason is given. The expected byte is also shown as a character, so 0x31
  // reads '1'.
  if (f.wrong_reply) {
    char reply[64];
    std::snprintf(reply, sizeof reply, ": wrong reply byte 0x%02X, expected 0x%02X ('%c')", f.got,
                  f.expected, f.expected);
    return text + reply;
  }
  return text + ": " + DescribeTransferFailure(f.transfer);
}

std::string FailureReason(const JobFailed& failed) {
  if (const auto* c = std::get_if<CommandFailure>(&failed.facts)) return DescribeCommandFailure(*c);
  if (const auto* m = std::get_if<Mismatch>(&failed.facts)) return DescribeMismatch(*m);
  // With the other two kinds ruled out, the facts must be a FileFailure, so this get does not
  // throw. A fourth kind would need its own test above.
  return DescribeFileFailure(failed.phase, std::get<FileFailure>(failed.facts));
}

std::string ReasonLine(const JobFailed& failed) {
  if (const auto* file = std::get_if<FileFailure>(&failed.facts); file && IsLoad(failed.phase)) {
    // The step's text has said what the reader found; the system's reason is what it lacks.
    if (file->path.empty()) return "no file was named\r\n";
    // Without a system error the step's text is complete, so no line is added. A file without data
    // ends here too, since LoadFile reports it with error number 0.
    if (file->error_number == 0) return {};
    return Printable(file->path) + ": " + FileErrorText(file->error_number) + "\r\n";
  }
  return FailureReason(failed) + "\r\n";
}

// Connecting leaves its line open, to be closed by Connected's " OK!" or by LinkLogText when no
// answer came. The other notes are whole lines.
std::string ControllerText(const ControllerNote& note) {
  switch (note.kind) {
    case ControllerNote::Connecting:
      return Printable(note.port) + ": Connecting... ";
    case ControllerNote::Connected:
      return " OK!\r\n";
    case ControllerNote::CannotOpen:
      return Printable(note.port) + ": Can't open specified port!\r\n";
    case ControllerNote::AlreadyOpen:
      return "Port already opened!\r\n";
    case ControllerNote::Stopped:
      return "Stopped!\r\n";
    case ControllerNote::ThreadFailed:
      break;
  }
  return "Can't start the job thread!\r\n";
}

std::string PortErrorLine(const PortError& error) {
  return DescribePortError(error) + "\r\n";
}

// The views point at string literals, so they stay valid for the whole run. RestartedAfterUpdate
// takes the return after the switch.
std::string_view NoteText(WindowNote note) {
  switch (note) {
    case WindowNote::Instructions:
      return kInstructions;
    case WindowNote::NotConnected:
      return "Not connected: press \"Connect\", then turn on the Instrument.\r\n";
    case WindowNote::StillConnecting:
      return "Still connecting: turn on the Instrument, or press \"Stop\".\r\n";
    case WindowNote::RestartedAfterUpdate:
      break;
  }
  return "The Instrument starts its new firmware; the port is closed.\r\n"
         "Press \"Connect\" for the next one.\r\n";
}

}  // namespace kelvo
