/*
 * Reads an input in chunks of up to 64 KiB, looking for a stop before each; every failure leaves
 * out empty.
 */
#include <cerrno>

#include "files/input_file.h"
#include "production/read_input.h"
#include "production/stop.h"

namespace kelvo::production {

int ReadInput(const std::string& path, size_t max_bytes, std::vector<uint8_t>& out) {
  out.clear();
  InputFile file;
  if (!file.Open(path)) return file.error();
  uint8_t chunk[64 * 1024];
  for (;;) {
    if (StopRequested()) {
      out.clear();
      return EINTR;
    }
    const long got = file.Read(chunk, sizeof chunk);
    if (got == 0) return 0;
    if (got < 0) {
      out.clear();
      return file.error();
    }
    // Tested before the append, so out never passes the limit, while exactly max_bytes is still
    // accepted.
    if (out.size() + static_cast<size_t>(got) > max_bytes) {
      out.clear();
      return EFBIG;
    }
    out.insert(out.end(), chunk, chunk + got);
  }
}

}  // namespace kelvo::production
