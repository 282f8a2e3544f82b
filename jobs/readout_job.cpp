#include "hex/hex_file.h"
#include "jobs/bootloader.h"
#include "jobs/job_log.h"
#include "jobs/jobs.h"

namespace kelvo {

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
  const HexResult flash_result = WriteHexFile(readback, flash_path, FlashSize);
  host.AppendLog(HexResultText(flash_result));
  if (IsHexError(flash_result)) return;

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
  host.AppendLog(HexResultText(WriteHexFile(readback, eeprom_path, EepromSize)));
}

}  // namespace kelvo
