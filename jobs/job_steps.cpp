/*
 * Holds the steps that jobs share: loading a HEX file into an image, reading the device back to
 * compare it, and cutting EEPROM ranges into commands. Each loading or read-back step starts a
 * phase on the JobReport and ends it once; a failure other than a stop is then followed by its
 * facts. Images and read-back buffers belong to the caller and are indexed by device address. The
 * byte totals come from the same command list that the EEPROM read-back uses, so the progress
 * estimate follows what is really sent.
 */
#include "jobs/job_steps.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "hex/hex_file.h"
#include "jobs/jobs.h"

namespace kelvo {

void JobReport::Start(Phase phase, uint32_t units, uint32_t wire_bytes) {
  // Kept because the later end and failure events take their phase from here; Start must therefore
  // come before them.
  phase_ = phase;
  host_.OnEvent(PhaseStarted{phase, units, wire_bytes});
}

void JobReport::Failed(std::variant<CommandFailure, Mismatch, FileFailure> facts) {
  host_.OnEvent(JobFailed{phase_, std::move(facts)});
}

void JobReport::CommandFailed(const Bootloader& boot) {
  if (boot.stopped()) {
    // A stop sends no JobFailed, so no reason is shown for it. The event is built here because End
    // has no parameter for the command in flight.
    host_.OnEvent(PhaseEnded{phase_, PhaseOutcome::Stopped, HexResult::Ok, boot.in_flight()});
    return;
  }
  End(PhaseOutcome::Failed);
  Failed(boot.failure());
}

// Callers have already found a difference within ranges; this pass collects the details. For the
// range {6, 2} with image bytes 01 02 and device bytes 01 FF it reports first 7, device FF, file
// 02, count 1. The count goes on past list_up_to, and a byte lying in two ranges counts twice.
void JobReport::Differs(const uint8_t* image, const uint8_t* readback,
                        std::span<const ByteRange> ranges, int list_up_to) {
  End(PhaseOutcome::Failed);
  Mismatch m;
  bool found = false;
  for (const ByteRange& range : ranges) {
    for (uint32_t at = range.from; at < range.from + range.length; ++at) {
      if (image[at] == readback[at]) continue;
      if (!found) m = Mismatch{at, readback[at], image[at], 0, {}};
      found = true;
      if (static_cast<int>(m.listed.size()) < list_up_to) m.listed.push_back(at);
      ++m.count;
    }
  }
  Failed(std::move(m));
}

namespace {

bool LoadFile(JobReport& report, const JobFile& file, const std::string& path, uint32_t capacity,
              uint8_t* image) {
  uint32_t size = capacity;
  HexLoadInfo info;
  // If the file brings its text along, that text is parsed and the path serves only to name the
  // file in a failure.
  const HexResult result = file.checked_text ? ReadHexBytes(size, file.checked_text->data(),
                                                            file.checked_text->size(), image, &info)
                                             : ReadHexFile(size, path, image, &info);
  if (IsHexError(result)) {
    report.End(PhaseOutcome::Failed, result);
    report.Failed(FileFailure{path, result, static_cast<uint32_t>(info.line), info.error_number});
    return false;
  }
  // Tested after the errors but before Ok and warnings, so neither of those can let an empty image
  // through.
  if (!info.loaded_data) {
    report.End(PhaseOutcome::NoData, result);
    report.Failed(FileFailure{path, result, 0, 0, true});
    return false;
  }
  // A warning does not end the job: the image is used, and the step's text tells of it.
  report.End(result == HexResult::Ok ? PhaseOutcome::Ok : PhaseOutcome::Warning, result);
  return true;
}

}  // namespace

bool LoadFlashFile(JobReport& report, const JobFile& file, uint8_t* image) {
  const std::string path = PathOf(file);
  report.Start(Phase::ReadingFlashFile);
  return LoadFile(report, file, path, FlashSize, image);
}

bool LoadEepromFile(JobReport& report, const JobFile& file, uint8_t* image) {
  report.Start(Phase::ReadingEepromFile);
  return LoadFile(report, file, PathOf(file), EepromSize, image);
}

// All pages are read before anything is compared, so a difference in page 0 is reported only after
// the last page. When a command fails, FlashPass has already reported it.
Comparison ReadBackFlash(JobReport& report, Bootloader& boot, const uint8_t* image,
                         uint8_t* readback, int list_up_to) {
  if (!FlashPass(report, Phase::VerifyingFlash, boot, [&](uint16_t page, uint32_t at) {
        return boot.ReadFlashPage(page, readback + at);
      })) {
    return Comparison::Failed;
  }
  if (std::memcmp(image, readback, FlashSize) != 0) {
    const ByteRange whole[] = {{0, FlashSize}};
    report.Differs(image, readback, whole, list_up_to);
    return Comparison::Differs;
  }
  report.Ok();
  return Comparison::Equal;
}

std::vector<EepromField> EepromCommandsFor(std::span<const EepromField> ranges) {
  std::vector<EepromField> commands;
  for (const EepromField& r : ranges) {
    uint32_t at = r.address;
    const uint32_t end = at + r.length;
    while (at < end) {
      // The next block boundary after at, or the range's end if that is nearer. Address 30 with
      // length 5 gives {30, 2} and then {32, 3}. A range of length 0 gives no command.
      const uint32_t to = std::min(end, (at / EepromBlockSize + 1) * EepromBlockSize);
      commands.push_back({static_cast<uint16_t>(at), static_cast<uint16_t>(to - at)});
      at = to;
    }
  }
  return commands;
}

std::vector<EepromField> EepromCommands(bool whole, std::span<const UnitBytes> unit_bytes) {
  std::vector<EepromField> ranges;
  if (whole) {
    // One range over the whole memory, which EepromCommandsFor cuts into single blocks.
    // ReadBackEeprom announces their number as its units, so it must equal the block count that
    // EepromPass walks.
    ranges.push_back({0, static_cast<uint16_t>(EepromSize)});
  } else {
    ranges.assign(std::begin(PartialEepromFields), std::end(PartialEepromFields));
    for (const UnitBytes& u : unit_bytes) {
      ranges.push_back({u.address, static_cast<uint16_t>(u.bytes.size())});
    }
  }
  return EepromCommandsFor(ranges);
}

uint32_t EepromWireTotal(bool whole, std::span<const UnitBytes> unit_bytes) {
  uint32_t total = 0;
  // Each command adds 6 bytes to its data: the two default fields of 2 and 3 bytes cost 8 + 9 =
  // 17. A range split at a block boundary pays this twice.
  for (const EepromField& c : EepromCommands(whole, unit_bytes)) total += EepromWireBytes(c.length);
  return total;
}

// Call this after the EEPROM file is loaded, or the file's bytes would replace these. Each address
// plus its size must stay within the image.
void PlaceUnitBytes(uint8_t* image, std::span<const UnitBytes> unit_bytes) {
  for (const UnitBytes& u : unit_bytes)
    std::memcpy(image + u.address, u.bytes.data(), u.bytes.size());
}

uint32_t JobWireBytes(JobKind kind, bool all_eeprom, std::span<const UnitBytes> unit_bytes) {
  const uint32_t flash = FlashPageCount * kFlashPageWireBytes;
  const uint32_t eeprom = EepromWireTotal(all_eeprom, unit_bytes);
  switch (kind) {
    case JobKind::Update:
      return 2 * flash + 2 * eeprom + 2;  // the reset: a command, a reply
    case JobKind::Verify:
      return flash + eeprom;
    case JobKind::Readout:
      // A readout takes the whole EEPROM whatever all_eeprom says, so it uses the total after the
      // switch.
      break;
    case JobKind::ReadEepromBytes:
      // With a total of 0, JobProgress shows the phase's own position as the run's.
      return 0;
  }
  return flash + EepromWireTotal(true);
}

Comparison ReadBackEeprom(JobReport& report, Bootloader& boot, const uint8_t* image,
                          uint8_t* readback, bool whole, std::span<const UnitBytes> unit_bytes,
                          bool first_field_ends, int list_up_to) {
  const std::vector<EepromField> commands = EepromCommands(whole, unit_bytes);
  report.Start(Phase::VerifyingEeprom, static_cast<uint32_t>(commands.size()),
               EepromWireTotal(whole, unit_bytes));
  std::vector<ByteRange> ranges;
  const auto read = [&](const EepromField& c) {
    return boot.ReadEeprom(c.address, c.length, readback + c.address);
  };
  // Here first_field_ends has no effect: all blocks are read first and compared below.
  if (whole) {
    if (!EepromPass(report, boot, [&](uint16_t address) {
          return read({address, static_cast<uint16_t>(EepromBlockSize)});
        })) {
      return Comparison::Failed;
    }
    ranges.push_back({0, EepromSize});
  } else {
    const auto count = static_cast<uint32_t>(commands.size());
    for (uint32_t i = 0; i < count; ++i) {
      const EepromField& c = commands[i];
      if (!read(c)) {
        report.CommandFailed(boot);
        return Comparison::Failed;
      }
      report.Progress(i + 1, count, static_cast<int>((i + 1) * 100 / count));
      const ByteRange field = {c.address, c.length};
      if (first_field_ends && std::memcmp(image + c.address, readback + c.address, c.length) != 0) {
        // Only the field just read is passed on, because the later ones are not in readback yet.
        report.Differs(image, readback, {&field, 1}, list_up_to);
        return Comparison::Differs;
      }
      ranges.push_back(field);
    }
  }
  for (const ByteRange& r : ranges) {
    if (std::memcmp(image + r.from, readback + r.from, r.length) != 0) {
      // One differing range is enough to report, but all ranges are passed so that the count
      // covers every one.
      report.Differs(image, readback, ranges, list_up_to);
      return Comparison::Differs;
    }
  }
  report.Ok();
  return Comparison::Equal;
}

}  // namespace kelvo
