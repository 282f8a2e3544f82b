#include "jobs/job_steps.h"
#include "jobs/jobs.h"

namespace kelvo {

namespace {

// Up to this many differing addresses are listed.
constexpr int kListed = 10;

}  // namespace

void RunVerifyJob(JobHost& host, const JobRequest& request, Port& port, JobBuffers& buffers) {
  JobReport report(host);
  Bootloader boot(
      port, [&host] { return host.StopRequested(); }, &buffers.reply_excess_ms);
  uint8_t* image = buffers.image.data();
  uint8_t* readback = buffers.readback.data();

  if (!LoadFlashFile(report, request.flash, image)) return;
  // A flash that differs is reported, and the EEPROM is compared all the same: nothing is
  // written, so the whole picture costs nothing.
  if (ReadBackFlash(report, boot, image, readback, kListed) == Comparison::Failed) return;
  report.ResetPosition();

  if (!LoadEepromFile(report, request.eeprom, image)) return;
  PlaceUnitBytes(image, request.unit_bytes);
  const bool whole = request.all_eeprom && request.all_eeprom();
  ReadBackEeprom(report, boot, image, readback, whole, request.unit_bytes, false, kListed);
}

}  // namespace kelvo
