// libFuzzer target: any bytes as a HEX file, into a small and a flash-sized image.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hex/hex_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("hex", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();

  for (uint32_t capacity : {16u, kelvo::FlashSize}) {
    std::vector<uint8_t> image(capacity);
    uint32_t loaded = capacity;
    const kelvo::HexResult r = kelvo::ReadHexFile(loaded, path, image.data());
    if (r != kelvo::Ok && loaded != capacity) std::abort();  // size kept on every other result
    if (r == kelvo::Ok && loaded > capacity) std::abort();
    if (kelvo::HexResultText(r).empty()) std::abort();
  }
  return 0;
}
