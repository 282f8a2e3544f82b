#include "hex/hex_file.h"
#include "jobs/bootloader.h"
#include "jobs/job_log.h"
#include "jobs/jobs.h"

namespace kelvo {

void RunReadoutJob(JobHost& host, Port& port, JobBuffers& buffers) {
  Bootloader boot(port, [&host] { return host.StopRequested(); });
  uint8_t* readback = buffers.readback.data();

  host.AppendLog("Reading Flash...");
  for (uint32_t page = 0; page < FlashPageCount; ++page) {
    if (!boot.ReadFlashPage(static_cast<uint16_t>(page), readback + page * FlashPageSize)) {
      LogCommandFailure(host, boot);
      return;
    }
    host.SetProgress(static_cast<int>(page * 100 / 511));
  }
  const std::string flash_path = host.ReadPath(PathBox::Flash);
  host.AppendLog(kOkText);
  host.SetProgress(0);

  host.AppendLog("Writing Flash file...");
  const HexResult flash_result = WriteHexFile(readback, flash_path, FlashSize);
  host.AppendLog(HexResultText(flash_result));
  if (IsHexError(flash_result)) return;

  host.AppendLog("Reading EEPROM...");
  for (uint32_t block = 0; block < EepromBlockCount; ++block) {
    const uint32_t address = block * EepromBlockSize;
    if (!boot.ReadEeprom(static_cast<uint16_t>(address), EepromBlockSize, readback + address)) {
      LogCommandFailure(host, boot);
      return;
    }
    host.SetProgress(static_cast<int>(block * 100 / 128));
  }
  host.AppendLog(kOkText);
  const std::string eeprom_path = host.ReadPath(PathBox::Eeprom);
  host.SetProgress(0);

  host.AppendLog("Writing EEPROM file...");
  host.AppendLog(HexResultText(WriteHexFile(readback, eeprom_path, EepromSize)));
}

}  // namespace kelvo
