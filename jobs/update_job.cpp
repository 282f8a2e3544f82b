#include <cstring>
#include <vector>

#include "jobs/job_steps.h"
#include "jobs/jobs.h"

namespace kelvo {

namespace {

// The command that writes a flash page of the image, counting the pages the device confirmed.
auto PageWriter(Bootloader& boot, const uint8_t* image, unsigned& written) {
  // Holds written by reference, so the counter must outlive the pass. A confirmed page adds 1, a
  // failed one 0.
  return [&boot, image, &written](uint16_t page, uint32_t at) {
    const bool done = boot.WriteFlashPage(page, image + at);
    written += done;
    return done;
  };
}

bool WriteFlash(JobReport& report, Bootloader& boot, const uint8_t* image) {
  unsigned written = 0;
  const bool ok = FlashPass(report, Phase::WritingFlash, boot, PageWriter(boot, image, written));
  // Sent after a failure too, so the host learns how many pages were written before it.
  report.Send(FlashWritten{written});
  if (ok) report.Ok();
  return ok;
}

// Reads every page first, then writes and verifies only the pages that differ: re-flashing an
// unchanged image costs one read of the flash. The device ends equal to the whole image, as
// after a full write.
bool UpdateChangedFlash(JobReport& report, Bootloader& boot, const uint8_t* image,
                        uint8_t* readback) {
  // This first read also fills readback for the final comparison, which relies on the pages that
  // are not read again.
  if (!FlashPass(report, Phase::ReadingFlash, boot, [&](uint16_t page, uint32_t at) {
        return boot.ReadFlashPage(page, readback + at);
      })) {
    return false;
  }
  report.Ok();
  std::vector<uint16_t> changed;
  for (uint32_t page = 0; page < FlashPageCount; ++page) {
    const uint32_t at = page * FlashPageSize;
    if (std::memcmp(image + at, readback + at, FlashPageSize) != 0) {
      changed.push_back(static_cast<uint16_t>(page));
    }
  }
  const auto units = static_cast<uint32_t>(changed.size());
  // Each pass over the changed pages: one command a page, then its progress.
  auto each_changed = [&](Phase phase, auto command) {
    report.Start(phase, units, units * kFlashPageWireBytes);
    for (uint32_t i = 0; i < units; ++i) {
      if (!command(changed[i], changed[i] * FlashPageSize)) {
        report.CommandFailed(boot);
        return false;
      }
      // Three changed pages give 33, 66 and 100.
      report.Progress(i + 1, units, static_cast<int>((i + 1) * 100 / units));
    }
    // With no changed page the loop reports nothing, so the position is moved to the end here.
    if (changed.empty()) report.Progress(0, 0, 100);
    return true;
  };
  unsigned written = 0;
  const bool ok = each_changed(Phase::WritingFlash, PageWriter(boot, image, written));
  report.Send(FlashWritten{written});
  if (!ok) return false;
  report.Ok();
  if (!each_changed(Phase::VerifyingFlash, [&](uint16_t page, uint32_t at) {
        return boot.ReadFlashPage(page, readback + at);
      })) {
    return false;
  }
  // Changed pages now hold their second read and the others their first, which matched the image.
  // The readback is therefore complete, and the whole flash can be compared.
  if (std::memcmp(image, readback, FlashSize) != 0) {
    const ByteRange whole[] = {{0, FlashSize}};
    report.Differs(image, readback, whole, 0);
    return false;
  }
  report.Ok();
  return true;
}

bool WriteEeprom(JobReport& report, Bootloader& boot, const uint8_t* image, bool whole,
                 std::span<const UnitBytes> unit_bytes) {
  const std::vector<EepromField> commands = EepromCommands(whole, unit_bytes);
  report.Start(Phase::WritingEeprom, static_cast<uint32_t>(commands.size()),
               EepromWireTotal(whole, unit_bytes));
  const auto write = [&](const EepromField& c) {
    return boot.WriteEeprom(c.address, c.length, image + c.address);
  };
  // Both ways send the same kind of command. The whole EEPROM goes by block number, a partial
  // write by the command list.
  const bool ok = whole ? EepromPass(report, boot,
                                     [&](uint16_t address) {
                                       return write({address, uint16_t{EepromBlockSize}});
                                     })
                        : EepromCommandPass(report, boot, commands, write);
  if (ok) report.Ok();
  return ok;
}

}  // namespace

void RunUpdateJob(JobHost& host, const JobRequest& request, Port& port, JobBuffers& buffers) {
  JobReport report(host);
  Bootloader boot(
      port, [&host] { return host.StopRequested(); }, &buffers.reply_excess_ms);
  uint8_t* image = buffers.image.data();
  uint8_t* readback = buffers.readback.data();

  if (!LoadFlashFile(report, request.flash, image)) return;
  if (request.only_changed_pages) {
    if (!UpdateChangedFlash(report, boot, image, readback)) return;
  } else {
    if (!WriteFlash(report, boot, image)) return;
    if (ReadBackFlash(report, boot, image, readback) != Comparison::Equal) return;
  }

  if (!LoadEepromFile(report, request.eeprom, image)) return;
  PlaceUnitBytes(image, request.unit_bytes);
  const bool whole = request.all_eeprom && request.all_eeprom();
  if (!WriteEeprom(report, boot, image, whole, request.unit_bytes)) return;
  if (ReadBackEeprom(report, boot, image, readback, whole, request.unit_bytes, true) !=
      Comparison::Equal) {
    return;
  }

  report.ResetPosition();
  report.Start(Phase::Resetting, 1, 2);
  if (boot.ResetDevice()) {
    report.Ok();
  } else {
    report.CommandFailed(boot);
  }
}

}  // namespace kelvo
