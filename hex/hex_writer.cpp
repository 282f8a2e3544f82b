#include <cstdint>
#include <string>

#include "files/safe_save.h"
#include "hex/hex_file.h"

namespace kelvo {

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";
constexpr size_t kOutChunk = 64 * 1024;

// Formats records into a fixed buffer and hands it to the file in large writes.
class RecordSink {
 public:
  explicit RecordSink(const ByteWriter& write) : write_(write) {}

  void Put(char c) {
    if (used_ == kOutChunk) Flush();
    buf_[used_++] = c;
  }
  void PutHex(uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) Put(kDigits[(value >> (4 * i)) & 0xF]);
  }
  void PutText(const char* s) {
    while (*s) Put(*s++);
  }
  // The first failed write is remembered and later ones are skipped, so the formatter runs on
  // unchecked and the last Flush still reports the failure.
  bool Flush() {
    if (ok_ && used_ > 0) ok_ = write_(buf_, used_);
    used_ = 0;
    return ok_;
  }

 private:
  const ByteWriter& write_;
  bool ok_ = true;
  size_t used_ = 0;
  char buf_[kOutChunk];
};

void FormatRecords(RecordSink& out, const uint8_t* image, uint32_t size) {
  const bool linear = size > 65536;
  uint32_t position = 0;
  uint32_t remaining = size;
  bool have_segment = false;
  uint32_t segment = 0;
  // Runs once even for size 0, which gives the empty data record ":0000000000" before the end
  // record.
  do {
    if (linear && (!have_segment || position / 65536 != segment)) {
      segment = position / 65536;
      have_segment = true;
      // The 6 is the count byte 2 plus the type byte 4. Segment 1 gives 256 - 7 = 249, so the line
      // reads ":020000040001F9".
      const uint32_t check = (256 - (6 + (segment >> 8) + (segment & 0xFF))) & 0xFF;
      out.PutText(":02000004");
      out.PutHex(segment, 4);
      out.PutHex(check, 2);
      out.Put('\n');
    }
    // Steps of 32 divide 65536 evenly, so no record crosses into the next segment.
    const uint32_t count = remaining < 32 ? remaining : 32;
    const uint32_t address = position & 0xFFFF;
    uint32_t sum = count + (address & 0xFF) + (address >> 8);
    out.Put(':');
    out.PutHex(count, 2);
    out.PutHex(address, 4);
    out.PutText("00");
    for (uint32_t i = 0; i < count; ++i) {
      out.PutHex(image[position + i], 2);
      sum += image[position + i];
    }
    out.PutHex((256 - (sum & 0xFF)) & 0xFF, 2);
    out.Put('\n');
    position += count;
    remaining -= count;
  } while (remaining > 0);
  out.PutText(":00000001FF");
}

}  // namespace

HexResult WriteHexFile(const uint8_t* image, const std::string& path, uint32_t size,
                       int* error_number, const std::function<bool()>& stop,
                       std::string* left_behind) {
  return HexResultOf(SaveFileSafely(
      path,
      [&](const ByteWriter& write) {
        RecordSink out(write);
        FormatRecords(out, image, size);
        return out.Flush();
      },
      error_number, stop, /*durable=*/true, /*replace=*/true, left_behind));
}

std::string HexText(const uint8_t* image, uint32_t size) {
  std::string text;
  const ByteWriter append = [&text](const char* data, size_t n) {
    text.append(data, n);
    return true;
  };
  RecordSink out(append);
  FormatRecords(out, image, size);
  out.Flush();
  return text;
}

}  // namespace kelvo
