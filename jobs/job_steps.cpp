#include "jobs/job_steps.h"

#include <cstring>
#include <vector>

#include "hex/hex_file.h"
#include "jobs/jobs.h"

namespace kelvo {

void JobReport::Start(Phase phase, uint32_t units, uint32_t wire_bytes) {
  phase_ = phase;
  host_.OnEvent(PhaseStarted{phase, units, wire_bytes});
}

void JobReport::Failed(std::variant<CommandFailure, Mismatch, FileFailure> facts) {
  host_.OnEvent(JobFailed{phase_, std::move(facts)});
}

void JobReport::CommandFailed(const Bootloader& boot) {
  if (boot.stopped()) {
    End(PhaseOutcome::Stopped);
    return;
  }
  End(PhaseOutcome::Failed);
  Failed(boot.failure());
}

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
  const HexResult result = file.checked_text ? ReadHexBytes(size, file.checked_text->data(),
                                                            file.checked_text->size(), image, &info)
                                             : ReadHexFile(size, path, image, &info);
  if (IsHexError(result)) {
    report.End(PhaseOutcome::Failed, result);
    report.Failed(FileFailure{path, result, static_cast<uint32_t>(info.line), info.error_number});
    return false;
  }
  if (!info.loaded_data) {
    report.End(PhaseOutcome::NoData, result);
    report.Failed(FileFailure{path, result, 0, 0, true});
    return false;
  }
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

uint32_t EepromUnits(bool whole) {
  return whole ? EepromBlockCount : static_cast<uint32_t>(std::size(PartialEepromFields));
}

uint32_t EepromWireTotal(bool whole) {
  if (whole) return EepromBlockCount * EepromWireBytes(EepromBlockSize);
  uint32_t total = 0;
  for (const EepromField& f : PartialEepromFields) total += EepromWireBytes(f.length);
  return total;
}

uint32_t JobWireBytes(JobKind kind, bool all_eeprom) {
  const uint32_t flash = FlashPageCount * kFlashPageWireBytes;
  switch (kind) {
    case JobKind::Update:
      return 2 * flash + 2 * EepromWireTotal(all_eeprom) + 2;  // the reset: a command, a reply
    case JobKind::Verify:
      return flash + EepromWireTotal(all_eeprom);
    case JobKind::Readout:
      break;
  }
  return flash + EepromWireTotal(true);
}

Comparison ReadBackEeprom(JobReport& report, Bootloader& boot, const uint8_t* image,
                          uint8_t* readback, bool whole, bool first_field_ends, int list_up_to) {
  report.Start(Phase::VerifyingEeprom, EepromUnits(whole), EepromWireTotal(whole));
  std::vector<ByteRange> ranges;
  if (whole) {
    if (!EepromPass(report, boot, [&](uint16_t address) {
          return boot.ReadEeprom(address, EepromBlockSize, readback + address);
        })) {
      return Comparison::Failed;
    }
    ranges.push_back({0, EepromSize});
  } else {
    const uint32_t fields = EepromUnits(false);
    for (uint32_t i = 0; i < fields; ++i) {
      const EepromField& f = PartialEepromFields[i];
      if (!boot.ReadEeprom(f.address, f.length, readback + f.address)) {
        report.CommandFailed(boot);
        return Comparison::Failed;
      }
      report.Progress(i + 1, fields, static_cast<int>((i + 1) * 100 / fields));
      const ByteRange field = {f.address, f.length};
      if (first_field_ends && std::memcmp(image + f.address, readback + f.address, f.length) != 0) {
        report.Differs(image, readback, {&field, 1}, list_up_to);
        return Comparison::Differs;
      }
      ranges.push_back(field);
    }
  }
  for (const ByteRange& r : ranges) {
    if (std::memcmp(image + r.from, readback + r.from, r.length) != 0) {
      report.Differs(image, readback, ranges, list_up_to);
      return Comparison::Differs;
    }
  }
  report.Ok();
  return Comparison::Equal;
}

}  // namespace kelvo
