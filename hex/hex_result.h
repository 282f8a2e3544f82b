#pragma once

#include <cstdint>
#include <string_view>

#include "files/safe_save.h"

namespace kelvo {

// The result of ReadHexFile and WriteHexFile. Code 5 is unused; the others keep their numbers.
enum class HexResult : int {
  Ok = 0,
  OpenError = 1,
  CreateError = 2,
  ReadError = 3,
  WriteError = 4,
  ShortLine = 6,
  LongLine = 7,
  CheckSum = 8,
  RecField = 9,
  SmallBuffer = 10,
};

// Memory geometry of the instrument.
inline constexpr uint32_t FlashSize = 262144;
inline constexpr uint32_t FlashPageSize = 512;
inline constexpr uint32_t FlashPageCount = 512;
inline constexpr uint32_t EepromSize = 4096;
inline constexpr uint32_t EepromBlockSize = 32;
inline constexpr uint32_t EepromBlockCount = 128;

// The log text a job appends for a result, e.g. " Warning: check sum!\r\n".
std::string_view HexResultText(HexResult result);
// The result's name as written in code, e.g. "CheckSum".
std::string_view HexResultName(HexResult result);
// Codes 1 to 4 are errors; 6 to 10 are warnings.
inline bool IsHexError(HexResult r) {
  return r >= HexResult::OpenError && r <= HexResult::WriteError;
}
// A save's result among the reader's and writer's results (the same names and meanings).
inline HexResult HexResultOf(SaveResult r) {
  switch (r) {
    case SaveResult::Ok:
      return HexResult::Ok;
    case SaveResult::CreateError:
      return HexResult::CreateError;
    case SaveResult::WriteError:
      break;
  }
  return HexResult::WriteError;
}

}  // namespace kelvo
