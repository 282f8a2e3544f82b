#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/safe_save.h"
#include "hex/hex_result.h"

namespace kelvo {

// What a load saw besides its result, for front ends that can say more than the log does.
struct HexLoadInfo {
  uint32_t size = 0;     // the loaded size, as ReadHexFile reports it
  size_t line = 0;       // the line (from 1) that gave a warning or a long line; 0 on Ok
  int error_number = 0;  // the system's reason (an errno value) of an OpenError or ReadError
  bool saw_end = false;  // an end-of-file record was read: the file was not cut short
  // At least one data record was loaded, also when a later line gave a warning. Without one the
  // file is not firmware, whatever its result: an empty file, a page of text, a raw binary.
  bool loaded_data = false;
  // Lines (from 1) worth a word though the format lets them pass; 0 when there is none:
  size_t stray_line = 0;      // the first non-blank line before the end that is not a record
  size_t overlap_line = 0;    // the first data record that changes bytes loaded before
  size_t after_end_line = 0;  // the first record after the end-of-file record (ReadHexBytes)
  // One bit for each image position that a data record wrote (empty when none did).
  std::vector<uint64_t> loaded;
  bool Loaded(uint32_t address) const;
};

// Loads an Intel HEX file into image. A UTF-8 byte-order mark at the very start is skipped. On
// entry size is the image's capacity; positions 0 to capacity-1 are filled with 0xFF before the
// file is opened. On Ok, size becomes the highest loaded address plus one (0 when nothing was
// loaded); on any other result it keeps the capacity.
HexResult ReadHexFile(uint32_t& size, const std::string& path, uint8_t* image,
                      HexLoadInfo* info = nullptr);

// The same load from HEX text held in memory: the same results and the same image.
HexResult ReadHexBytes(uint32_t& size, const uint8_t* data, size_t length, uint8_t* image,
                       HexLoadInfo* info = nullptr);

// Saves image[0..size) as an Intel HEX file: 32 data bytes a record, type-04 records only above
// 64 KiB, LF line ends, and ":00000001FF" last without a line end. Returns Ok, CreateError or
// WriteError. The target is replaced only by a complete file: on failure a file already at the
// path stays as it was.
// A target that is a symbolic link is written through: its target is replaced (or created),
// unless the link lies in a sticky folder that anyone may write and another user owns it. A
// write-protected file is refused; a device or a pipe is written in place, and so is a writable
// file in a folder that cannot take the temporary file (its old bytes go back should the write
// fail). A terminal or another character device but the null device is refused, and so is a
// file or FIFO of another user in a shared sticky folder. error_number, when given, receives
// the system's reason for a result other than Ok. stop, when given, ends a wait for a FIFO's
// reader. left_behind: as for SaveFileSafely.
HexResult WriteHexFile(const uint8_t* image, const std::string& path, uint32_t size,
                       int* error_number = nullptr, const std::function<bool()>& stop = {},
                       std::string* left_behind = nullptr);
// The text WriteHexFile saves for an image, byte for byte.
std::string HexText(const uint8_t* image, uint32_t size);

}  // namespace kelvo
