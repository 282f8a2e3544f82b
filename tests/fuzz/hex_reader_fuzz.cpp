// libFuzzer target: any bytes as HEX text, into a small and a flash-sized image, from memory
// and from a file, which must agree.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hex/hex_file.h"

namespace {
uint8_t g_small[16];
uint8_t g_flash[kelvo::FlashSize];
uint8_t g_again[kelvo::FlashSize];
uint8_t g_eeprom[kelvo::EepromSize];
uint8_t g_eeprom_again[kelvo::EepromSize];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (uint8_t* image : {g_small, g_flash}) {
    const uint32_t capacity = image == g_small ? sizeof g_small : kelvo::FlashSize;
    uint32_t loaded = capacity;
    kelvo::HexLoadInfo info;
    const kelvo::HexResult r = kelvo::ReadHexBytes(loaded, data, size, image, &info);
    if (r != kelvo::HexResult::Ok && loaded != capacity)
      std::abort();  // size kept on every other result
    if (r == kelvo::HexResult::Ok && (loaded > capacity || loaded != info.size)) std::abort();
    if (r != kelvo::HexResult::Ok && info.line == 0) std::abort();
    if (kelvo::HexResultText(r).empty()) std::abort();
    // Data loaded exactly when some position is marked as loaded; an Ok with data has a size.
    bool any = false;
    for (const uint64_t word : info.loaded) any = any || word != 0;
    if (any != info.loaded_data || (r == kelvo::HexResult::Ok && info.loaded_data != (loaded > 0)))
      std::abort();
  }
  // One input in 8 again behind a UTF-8 byte-order mark, which must change nothing (into an
  // EEPROM-sized image: the 256 KiB fill would cost more than the reader).
  if (size > 0 && data[0] % 8 == 1) {
    std::string marked = "\xEF\xBB\xBF";
    marked.append(reinterpret_cast<const char*>(data), size);
    uint32_t plain = kelvo::EepromSize;
    uint32_t with_mark = kelvo::EepromSize;
    kelvo::HexLoadInfo a_info, b_info;
    const kelvo::HexResult a = kelvo::ReadHexBytes(plain, data, size, g_eeprom, &a_info);
    const kelvo::HexResult b =
        kelvo::ReadHexBytes(with_mark, reinterpret_cast<const uint8_t*>(marked.data()),
                            marked.size(), g_eeprom_again, &b_info);
    if (a != b || plain != with_mark || a_info.line != b_info.line ||
        std::memcmp(g_eeprom, g_eeprom_again, sizeof g_eeprom) != 0)
      std::abort();
  }
  // One input in 64 also goes through the file reader, which must give the same result.
  if (size > 0 && data[0] % 64 == 0) {
    static const int fd = memfd_create("hex", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
      std::abort();
    uint32_t from_memory = kelvo::FlashSize;
    uint32_t from_file = kelvo::FlashSize;
    const kelvo::HexResult a = kelvo::ReadHexBytes(from_memory, data, size, g_flash);
    const kelvo::HexResult b = kelvo::ReadHexFile(from_file, path, g_again);
    if (a != b || from_memory != from_file || std::memcmp(g_flash, g_again, sizeof g_flash) != 0)
      std::abort();
  }
  return 0;
}
