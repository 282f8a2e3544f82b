#include <cerrno>
#include <cstring>

#include "hex/hex_file.h"
#include "jobs/bootloader.h"
#include "jobs/job_log.h"
#include "jobs/jobs.h"
#include "link/printable.h"

namespace kelvo {

namespace {

// Saves one memory and logs the result; false when the job must end.
bool SaveFile(JobHost& host, PathBox box, const uint8_t* memory, const std::string& path,
              uint32_t size) {
  int error_number = 0;
  const HexResult result = host.SaveHexFile(box, path, memory, size, &error_number);
  // A stop while a pipe waited for its reader is reported by the front end, like any stop.
  if (result != HexResult::Ok && error_number == EINTR && host.StopRequested()) return false;
  host.AppendLog(HexResultText(result));
  if (result != HexResult::Ok) host.Explain(Printable(path) + ": " + std::strerror(error_number));
  return !IsHexError(result);
}

}  // namespace

void RunReadoutJob(JobHost& host, Port& port, JobBuffers& buffers) {
  Bootloader boot(port, [&host] { return host.StopRequested(); });
  uint8_t* readback = buffers.readback.data();

  host.AppendLog("Reading Flash...");
  if (!ForEachFlashPage(host, boot, [&](uint16_t page, uint32_t at) {
        return boot.ReadFlashPage(page, readback + at);
      })) {
    return;
  }
  const std::string flash_path = host.ReadPath(PathBox::Flash);
  host.AppendLog(kOkText);
  host.SetProgress(0);

  host.AppendLog("Writing Flash file...");
  if (!SaveFile(host, PathBox::Flash, readback, flash_path, FlashSize)) return;

  host.AppendLog("Reading EEPROM...");
  if (!ForEachEepromBlock(host, boot, [&](uint16_t address) {
        return boot.ReadEeprom(address, EepromBlockSize, readback + address);
      })) {
    return;
  }
  host.AppendLog(kOkText);
  const std::string eeprom_path = host.ReadPath(PathBox::Eeprom);
  host.SetProgress(0);

  host.AppendLog("Writing EEPROM file...");
  SaveFile(host, PathBox::Eeprom, readback, eeprom_path, EepromSize);
}

}  // namespace kelvo
