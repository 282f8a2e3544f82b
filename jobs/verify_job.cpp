#include <cstring>

#include "jobs/bootloader.h"
#include "jobs/job_log.h"
#include "jobs/jobs.h"

namespace kelvo {

namespace {

// Up to this many differing addresses are listed.
constexpr int kListed = 10;

}  // namespace

void RunVerifyJob(JobHost& host, Port& port, JobBuffers& buffers) {
  Bootloader boot(port, [&host] { return host.StopRequested(); });
  uint8_t* image = buffers.image.data();
  uint8_t* readback = buffers.readback.data();

  if (!LoadFlashFile(host, image)) return;
  host.AppendLog("Verifying Flash...");
  // A flash that differs is reported, and the EEPROM is compared all the same: nothing is
  // written, so the whole picture costs nothing.
  if (ReadBackFlash(host, boot, image, readback, kListed) == Comparison::Failed) return;
  host.SetProgress(0);

  if (!LoadEepromFile(host, image)) return;
  const bool whole = host.RewriteAllEeprom();
  host.AppendLog("Verifying EEPROM...");
  if (whole) {
    if (!ForEachEepromBlock(host, boot, [&](uint16_t address) {
          return boot.ReadEeprom(address, EepromBlockSize, readback + address);
        })) {
      return;
    }
    if (std::memcmp(image, readback, EepromSize) != 0) {
      LogMismatch(host, image, readback, {{0, EepromSize}}, kListed);
      return;
    }
  } else {
    int position = 0;
    for (const EepromField& f : PartialEepromFields) {
      if (!boot.ReadEeprom(f.address, f.length, readback + f.address)) {
        LogCommandFailure(host, boot);
        return;
      }
      position += 50;
      host.SetProgress(position);
    }
    const EepromField& a = PartialEepromFields[0];
    const EepromField& b = PartialEepromFields[1];
    if (std::memcmp(image + a.address, readback + a.address, a.length) != 0 ||
        std::memcmp(image + b.address, readback + b.address, b.length) != 0) {
      LogMismatch(host, image, readback, {{a.address, a.length}, {b.address, b.length}}, kListed);
      return;
    }
  }
  host.AppendLog(kOkText);
}

}  // namespace kelvo
