#include <cstring>

#include "hex/hex_file.h"
#include "jobs/bootloader.h"
#include "jobs/job_log.h"
#include "jobs/jobs.h"

namespace kelvo {

namespace {

// Loads one file into the image and logs the result; false when the job must end. A file that
// loads no data at all (an empty file, an error page saved under the firmware's name) is never
// sent: it would erase the device and verify as Ok.
bool LoadFile(JobHost& host, PathBox box, const std::string& path, uint32_t capacity,
              uint8_t* image) {
  uint32_t size = capacity;
  HexLoadInfo info;
  const HexResult result = host.LoadHexFile(box, path, size, image, &info);
  host.AppendLog(HexResultText(result));
  if (IsHexError(result)) {
    std::string why = path;
    if (info.line > 0) why += ":" + std::to_string(info.line);
    const std::string_view text = HexResultText(result);
    host.Explain(why + ":" + std::string(text.substr(0, text.size() - 2)));
  }
  if (IsHexError(result)) return false;
  if (result == Ok && size == 0) {
    host.AppendLog(kNoDataText);
    host.Explain(path + ": holds no data (an empty file, or not Intel HEX); nothing was written");
    return false;
  }
  return true;
}

bool WriteFlash(JobHost& host, Bootloader& boot, const uint8_t* image) {
  host.AppendLog("Writing Flash...");
  if (!ForEachFlashPage(host, boot, [&](uint16_t page, uint32_t at) {
        return boot.WriteFlashPage(page, image + at);
      })) {
    return false;
  }
  host.AppendLog(kOkText);
  return true;
}

bool VerifyFlash(JobHost& host, Bootloader& boot, const uint8_t* image, uint8_t* readback) {
  host.AppendLog("Verifying Flash...");
  if (!ForEachFlashPage(host, boot, [&](uint16_t page, uint32_t at) {
        return boot.ReadFlashPage(page, readback + at);
      })) {
    return false;
  }
  if (std::memcmp(image, readback, FlashSize) != 0) {
    LogMismatch(host, image, readback, 0, FlashSize);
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
    LogMismatch(host, image, readback, 0, EepromSize);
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
      LogMismatch(host, image, readback, f.address, f.length);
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

  const std::string flash_path = host.ReadPath(PathBox::Flash);
  host.AppendLog("Reading Flash File...");
  if (!LoadFile(host, PathBox::Flash, flash_path, FlashSize, image)) return;
  if (!WriteFlash(host, boot, image)) return;
  if (!VerifyFlash(host, boot, image, readback)) return;

  host.AppendLog("Reading EEPROM file...");
  if (!LoadFile(host, PathBox::Eeprom, host.ReadPath(PathBox::Eeprom), EepromSize, image)) return;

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
