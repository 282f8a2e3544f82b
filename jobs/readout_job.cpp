#include <cerrno>

#include "files/safe_save.h"
#include "hex/hex_file.h"
#include "jobs/job_steps.h"
#include "jobs/jobs.h"

namespace kelvo {

namespace {

// Saves one memory at its step and reports the result; false when the job must end.
bool SaveFile(JobReport& report, Phase phase, Memory which, const uint8_t* memory,
              const std::string& path, uint32_t size, bool new_file) {
  report.Start(phase);
  JobHost& host = report.host();
  // The bytes written are those the record's digest is taken from: never a second read of the
  // path (a FIFO would wait for another writer, /dev/null would give the digest of nothing).
  std::string text = HexText(memory, size);
  int error_number = 0;
  std::string left_behind;
  const SaveResult result = SaveFileSafely(
      path, [&](const ByteWriter& write) { return write(text.data(), text.size()); }, &error_number,
      [&host] { return host.StopRequested(); }, /*durable=*/true, /*replace=*/!new_file,
      &left_behind);
  if (result == SaveResult::Ok) {
    report.Send(FileSaved{which, std::move(text)});
    report.Ok();
    return true;
  }
  // A stop while a pipe waited for its reader is a stop, like any other.
  if (error_number == EINTR && host.StopRequested()) {
    report.End(PhaseOutcome::Stopped);
    return false;
  }
  report.End(PhaseOutcome::Failed, HexResultOf(result));
  report.Failed(FileFailure{path, HexResultOf(result), 0, error_number, false, left_behind});
  return false;
}

}  // namespace

void RunReadoutJob(JobHost& host, const JobRequest& request, Port& port, JobBuffers& buffers) {
  JobReport report(host);
  Bootloader boot(
      port, [&host] { return host.StopRequested(); }, &buffers.reply_excess_ms);
  uint8_t* readback = buffers.readback.data();

  if (!FlashPass(report, Phase::ReadingFlash, boot, [&](uint16_t page, uint32_t at) {
        return boot.ReadFlashPage(page, readback + at);
      })) {
    return;
  }
  const std::string flash_path = PathOf(request.flash);
  report.Ok();
  report.ResetPosition();
  if (!SaveFile(report, Phase::WritingFlashFile, Memory::Flash, readback, flash_path, FlashSize,
                request.new_files)) {
    return;
  }

  report.Start(Phase::ReadingEeprom, EepromBlockCount, EepromWireTotal(true));
  if (!EepromPass(report, boot, [&](uint16_t address) {
        return boot.ReadEeprom(address, EepromBlockSize, readback + address);
      })) {
    return;
  }
  report.Ok();
  const std::string eeprom_path = PathOf(request.eeprom);
  report.ResetPosition();
  SaveFile(report, Phase::WritingEepromFile, Memory::Eeprom, readback, eeprom_path, EepromSize,
           request.new_files);
}

void RunEepromBytesJob(JobHost& host, const JobRequest& request, Port& port, JobBuffers& buffers) {
  JobReport report(host);
  Bootloader boot(
      port, [&host] { return host.StopRequested(); }, &buffers.reply_excess_ms);
  const std::vector<EepromField> commands = EepromCommandsFor(request.eeprom_ranges);
  uint32_t wire = 0;
  for (const EepromField& c : commands) wire += EepromWireBytes(c.length);
  report.Start(Phase::ReadingEepromBytes, static_cast<uint32_t>(commands.size()), wire);
  uint8_t* readback = buffers.readback.data();
  if (!EepromCommandPass(report, boot, commands, [&](const EepromField& c) {
        return boot.ReadEeprom(c.address, c.length, readback + c.address);
      })) {
    return;
  }
  report.Ok();
  for (const EepromField& range : request.eeprom_ranges) {
    report.Send(EepromBytesRead{
        range.address,
        std::vector<uint8_t>(readback + range.address, readback + range.address + range.length)});
  }
}

}  // namespace kelvo
