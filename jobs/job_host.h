#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hex/hex_result.h"
#include "link/port.h"

namespace kelvo {

// The two memories of the instrument, each with its file.
enum class Memory { Flash, Eeprom };

enum class JobKind {
  Update,          // write both memories and verify them, then reset the instrument
  Verify,          // read the device and compare it with the two files, writing nothing
  Readout,         // save both memories as HEX files
  ReadEepromBytes  // read EEPROM ranges, writing nothing; each comes in an EepromBytesRead
};

// Bytes of the EEPROM: where they start and how many.
struct EepromField {
  uint16_t address = 0;
  uint16_t length = 0;
};

// Bytes that belong to one unit alone (its serial number, a calibration block): an update
// writes them after the EEPROM file's fields and reads them back; a verify compares them.
struct UnitBytes {
  uint16_t address = 0;
  std::vector<uint8_t> bytes;
};

// How a job obtains one HEX file.
struct JobFile {
  // The path, asked when the job reaches the file's step.
  std::function<std::string()> path;
  // The file's bytes as the front end read and checked them before the device was touched;
  // when given, the job loads these and never opens the path, so the device gets exactly what
  // was checked.
  std::optional<std::vector<uint8_t>> checked_text;
};

// What a job is to do, asked once as the job thread starts.
struct JobRequest {
  JobKind kind = JobKind::Update;
  // Rewrite the whole EEPROM rather than its two fields; asked where an update or a verify
  // reaches the EEPROM. Empty: the two fields.
  std::function<bool()> all_eeprom;
  // An update reads the flash first and writes only the pages that differ.
  bool only_changed_pages = false;
  JobFile flash;
  JobFile eeprom;
  // A read-out's files must be new: a name that exists is never replaced (a backup).
  bool new_files = false;
  // An update's and a verify's per-unit bytes, over the EEPROM file's.
  std::vector<UnitBytes> unit_bytes;
  // ReadEepromBytes: the ranges to read.
  std::vector<EepromField> eeprom_ranges;
};

// The steps a job reports, each one line of the log: its step text, then its result.
enum class Phase {
  ReadingFlashFile,
  WritingFlash,
  VerifyingFlash,
  ReadingFlash,
  WritingFlashFile,
  ReadingEepromFile,
  WritingEeprom,
  VerifyingEeprom,
  ReadingEeprom,
  WritingEepromFile,
  Resetting,
  ReadingEepromBytes,
};

// A phase begins. units: the pages, blocks or fields its commands cover (0 for a file's step);
// wire_bytes: the bytes all of them move on the line, both ways.
struct PhaseStarted {
  Phase phase;
  uint32_t units = 0;
  uint32_t wire_bytes = 0;
};

// The position within the current phase: done of units, and the bar's position (0 to 100).
struct ProgressMoved {
  uint32_t done = 0;
  uint32_t units = 0;
  int position = 0;
};

enum class PhaseOutcome {
  Ok,
  Warning,  // a file's step: the reader's warning in file_result; the job goes on
  NoData,   // a file's step: no data record loaded (after Ok or a warning); the job ends
  Failed,   // a command failed, the device differs, or a file's error in file_result
  Stopped,  // a stop the front end asked for
};

// A stop's command in flight: none (the stop came between two commands), or one that the device
// answered, or did not answer, within the wait for it.
enum class InFlight { None, Answered, Unanswered };

struct PhaseEnded {
  Phase phase;
  PhaseOutcome outcome = PhaseOutcome::Ok;
  HexResult file_result = HexResult::Ok;  // a file's step: the reader's or writer's result
  InFlight in_flight = InFlight::None;    // a stopped phase: its last command's reply
};

// The bootloader's commands.
enum class Command { WriteFlashPage, ReadFlashPage, WriteEeprom, ReadEeprom, Reset };

// A command that did not get its reply.
struct CommandFailure {
  Command command = Command::Reset;
  uint16_t page_or_address = 0;
  uint16_t length = 0;  // EEPROM commands
  bool wrong_reply = false;
  uint8_t got = 0;
  uint8_t expected = 0;
  TransferFailure transfer;  // when no reply byte came
};

// A verify that read back other bytes than the file holds.
struct Mismatch {
  uint32_t first = 0;  // the first differing address
  uint8_t device = 0;
  uint8_t file = 0;
  uint32_t count = 0;
  std::vector<uint32_t> listed;  // the first differing addresses, as many as the job lists
};

// A file that could not be read or saved, or that holds no data.
struct FileFailure {
  std::string path;
  HexResult result = HexResult::Ok;
  uint32_t line = 0;     // the reader's line, 0 when none
  int error_number = 0;  // the system's reason, 0 when none
  bool no_data = false;
  std::string left_behind{};  // a failed save's temporary file that could not be removed
};

// Why a job failed, with the phase it failed in. Follows that phase's PhaseEnded.
struct JobFailed {
  Phase phase;
  std::variant<CommandFailure, Mismatch, FileFailure> facts;
};

// How many flash pages an update wrote (each confirmed by the device), once its writing ends,
// also when it ended early.
struct FlashWritten {
  unsigned pages = 0;
};

// A read-out saved a memory: the very bytes written to the file, owned by the event, so that a
// host may keep it.
struct FileSaved {
  Memory memory;
  std::string text;
};

// Bytes a ReadEepromBytes job read: one range of its request, owned by the event. Sent once the
// phase ended Ok, one event a range, in the request's order.
struct EepromBytesRead {
  uint16_t address = 0;
  std::vector<uint8_t> bytes;
};

using JobEvent = std::variant<PhaseStarted, ProgressMoved, PhaseEnded, JobFailed, FlashWritten,
                              FileSaved, EepromBytesRead>;

// How the connection got on, for front ends to show in their own way. The texts come from
// LinkText.
enum class LinkStep {
  WaitingForPort,   // the port is not there yet
  StillConnecting,  // no answer after a few seconds: the instrument may be switched off
  Connected,        // the bootloader answered; the job starts
  OpenFailed,       // the port could not be opened (error says why)
  NoAnswer,         // no answer within the wait
  Disconnected,     // the device went away while the probe waited
  Stopped,          // a stop before the job started
  ThreadFailed,     // the job thread could not be started
};
struct LinkEvent {
  LinkStep step = LinkStep::Connected;
  std::string port;
  PortError error;    // OpenFailed
  double wait_s = 0;  // NoAnswer: the wait that ran out
};

// What a job needs of its front end: the request, a place for its events, and a stop.
class JobHost {
 public:
  virtual ~JobHost() = default;
  // Asked once, on the job thread, as the job starts.
  virtual JobRequest Request() = 0;
  // Each event is carried out before the call returns, so log texts and progress positions
  // appear in the order the job reports them.
  virtual void OnEvent(const JobEvent& event) = 0;
  // Asked before every command; true ends the job there.
  virtual bool StopRequested() { return false; }
};

}  // namespace kelvo
