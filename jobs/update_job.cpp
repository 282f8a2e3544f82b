#include <cstring>
#include <vector>

#include "hex/hex_file.h"
#include "jobs/bootloader.h"
#include "jobs/job_log.h"
#include "jobs/jobs.h"

namespace kelvo {

namespace {

// The command that writes a flash page of the image, counting the pages the device confirmed.
auto PageWriter(Bootloader& boot, const uint8_t* image, unsigned& written) {
  return [&boot, image, &written](uint16_t page, uint32_t at) {
    const bool done = boot.WriteFlashPage(page, image + at);
    written += done;
    return done;
  };
}

bool WriteFlash(JobHost& host, Bootloader& boot, const uint8_t* image) {
  host.AppendLog("Writing Flash...");
  unsigned written = 0;
  const bool ok = ForEachFlashPage(host, boot, PageWriter(boot, image, written));
  host.FlashPagesWritten(written);
  if (!ok) return false;
  host.AppendLog(kOkText);
  return true;
}

// Reads every page first, then writes and verifies only the pages that differ: re-flashing an
// unchanged image costs one read of the flash. The device ends equal to the whole image, as
// after a full write.
bool UpdateChangedFlash(JobHost& host, Bootloader& boot, const uint8_t* image, uint8_t* readback) {
  host.AppendLog("Reading Flash...");
  if (!ForEachFlashPage(host, boot, [&](uint16_t page, uint32_t at) {
        return boot.ReadFlashPage(page, readback + at);
      })) {
    return false;
  }
  host.AppendLog(kOkText);
  std::vector<uint16_t> changed;
  for (uint32_t page = 0; page < FlashPageCount; ++page) {
    const uint32_t at = page * FlashPageSize;
    if (std::memcmp(image + at, readback + at, FlashPageSize) != 0) {
      changed.push_back(static_cast<uint16_t>(page));
    }
  }
  // Each pass over the changed pages: one command a page, then its progress.
  auto each_changed = [&](auto command) {
    for (size_t i = 0; i < changed.size(); ++i) {
      if (!command(changed[i], changed[i] * FlashPageSize)) {
        LogCommandFailure(host, boot);
        return false;
      }
      host.SetProgress(static_cast<int>((i + 1) * 100 / changed.size()));
    }
    if (changed.empty()) host.SetProgress(100);
    return true;
  };
  host.AppendLog("Writing Flash...");
  unsigned written = 0;
  const bool ok = each_changed(PageWriter(boot, image, written));
  host.FlashPagesWritten(written);
  if (!ok) return false;
  host.AppendLog(kOkText);
  host.AppendLog("Verifying Flash...");
  if (!each_changed(
          [&](uint16_t page, uint32_t at) { return boot.ReadFlashPage(page, readback + at); })) {
    return false;
  }
  if (std::memcmp(image, readback, FlashSize) != 0) {
    LogMismatch(host, image, readback, {{0, FlashSize}});
    return false;
  }
  host.AppendLog(kOkText);
  return true;
}

bool UpdateWholeEeprom(JobHost& host, Bootloader& boot, const uint8_t* image, uint8_t* readback) {
  if (!ForEachEepromBlock(host, boot, [&](uint16_t address) {
        return boot.WriteEeprom(address, EepromBlockSize, image + address);
      })) {
    return false;
  }
  host.AppendLog(kOkText);
  host.AppendLog("Verifying EEPROM...");
  if (!ForEachEepromBlock(host, boot, [&](uint16_t address) {
        return boot.ReadEeprom(address, EepromBlockSize, readback + address);
      })) {
    return false;
  }
  if (std::memcmp(image, readback, EepromSize) != 0) {
    LogMismatch(host, image, readback, {{0, EepromSize}});
    return false;
  }
  host.AppendLog(kOkText);
  return true;
}

bool UpdateEepromFields(JobHost& host, Bootloader& boot, const uint8_t* image, uint8_t* readback) {
  int position = 0;
  for (const EepromField& f : PartialEepromFields) {
    if (!boot.WriteEeprom(f.address, f.length, image + f.address)) {
      LogCommandFailure(host, boot);
      return false;
    }
    position += 50;
    host.SetProgress(position);
  }
  host.AppendLog(kOkText);
  host.AppendLog("Verifying EEPROM...");
  position = 0;
  for (const EepromField& f : PartialEepromFields) {
    if (!boot.ReadEeprom(f.address, f.length, readback + f.address)) {
      LogCommandFailure(host, boot);
      return false;
    }
    position += 50;
    host.SetProgress(position);
    if (std::memcmp(image + f.address, readback + f.address, f.length) != 0) {
      LogMismatch(host, image, readback, {{f.address, f.length}});
      return false;
    }
  }
  host.AppendLog(kOkText);
  return true;
}

}  // namespace

void RunUpdateJob(JobHost& host, Port& port, JobBuffers& buffers) {
  Bootloader boot(port, [&host] { return host.StopRequested(); });
  uint8_t* image = buffers.image.data();
  uint8_t* readback = buffers.readback.data();

  if (!LoadFlashFile(host, image)) return;
  if (host.OnlyChangedPages()) {
    if (!UpdateChangedFlash(host, boot, image, readback)) return;
  } else {
    if (!WriteFlash(host, boot, image)) return;
    host.AppendLog("Verifying Flash...");
    if (ReadBackFlash(host, boot, image, readback) != Comparison::Equal) return;
  }

  if (!LoadEepromFile(host, image)) return;

  const bool whole = host.RewriteAllEeprom();
  host.AppendLog("Writing EEPROM...");
  if (!(whole ? UpdateWholeEeprom(host, boot, image, readback)
              : UpdateEepromFields(host, boot, image, readback))) {
    return;
  }

  host.SetProgress(0);
  host.AppendLog("Resetting the Instrument...");
  if (boot.ResetDevice()) {
    host.AppendLog(kOkText);
  } else {
    LogCommandFailure(host, boot);
  }
}

}  // namespace kelvo
