#pragma once

#include <string>
#include <string_view>

#include "hex/hex_file.h"
#include "link/controller.h"

namespace kelvo {

enum class PathBox { Flash, Eeprom };

// What a job needs of its front end. Each call is carried out before it returns, so log texts
// and progress positions appear in the order the job issues them.
class JobHost : public LogSink {
 public:
  virtual void SetProgress(int position) = 0;  // 0 to 100
  virtual bool WriteToMcu() = 0;               // the "Write to MCU" choice
  virtual bool RewriteAllEeprom() = 0;         // the "Rewrite All EEPROM Data" box
  virtual std::string ReadPath(PathBox box) = 0;
  // Command-line jobs beyond the window's two: compare the device with the files without
  // writing anything; or, in an update, write only the flash pages that differ.
  virtual bool VerifyOnly() { return false; }
  virtual bool OnlyChangedPages() { return false; }
  // Asked before every command; a front end that can interrupt a job says true to end it there.
  virtual bool StopRequested() { return false; }
  // Loads the HEX file of a path box into image, as ReadHexFile does. A front end that has read
  // and checked the file already hands over those same bytes, so the device gets exactly what
  // was checked.
  virtual HexResult LoadHexFile(PathBox box, const std::string& path, uint32_t& size,
                                uint8_t* image, HexLoadInfo* info) {
    (void)box;
    return ReadHexFile(size, path, image, info);
  }
  // Saves an image as a HEX file, as WriteHexFile does. A front end that keeps a record of what
  // it wrote sees the very bytes here; a stop it asks for ends a wait for a pipe's reader.
  virtual HexResult SaveHexFile(PathBox box, const std::string& path, const uint8_t* image,
                                uint32_t size, int* error_number) {
    (void)box;
    return WriteHexFile(image, path, size, error_number, [this] { return StopRequested(); });
  }
  // How many flash pages an update wrote (each confirmed by the device), told once when its
  // writing ends, also when it ended early. A front end that keeps records notes it.
  virtual void FlashPagesWritten(unsigned count) { (void)count; }
  // Why the job failed, in words a person can act on. The log has said that it failed; a front
  // end that has room for the reason shows it.
  virtual void Explain(std::string_view reason) { (void)reason; }
};

}  // namespace kelvo
