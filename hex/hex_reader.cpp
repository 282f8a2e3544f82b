#include <array>
#include <cstring>

#include "hex/hex_file.h"
#include "hex/input_file.h"

namespace kelvo {

namespace {

constexpr size_t kMaxLine = 521;  // a colon and 520 digits: a record with 255 data bytes
constexpr size_t kReadChunk = 64 * 1024;

// Value of a hexadecimal digit, or -1 for any other byte.
constexpr auto kDigitValues = [] {
  std::array<int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                                       : int8_t{-1};
  }
  return values;
}();

inline int HexDigit(uint8_t c) {
  return kDigitValues[c];
}

// What one line does to the load.
enum class LineOutcome { Continue, EndOfFile, Fail };

struct LoadState {
  uint8_t* image;
  uint32_t capacity;
  uint32_t base = 0;
  bool loaded_any = false;
  uint32_t highest = 0;
  HexResult failure = Ok;
};

LineOutcome HandleLine(uint8_t* line, size_t len, LoadState& st) {
  if (len <= 10 || line[0] != ':') return LineOutcome::Continue;

  size_t digits = 0;
  while (1 + digits < len && HexDigit(line[1 + digits]) >= 0) ++digits;
  if (digits < 10) {
    st.failure = ShortLine;
    return LineOutcome::Fail;
  }

  // Decode in place: byte k comes from positions 2k+1 and 2k+2, both beyond k.
  const size_t n = (digits + 1) / 2;
  uint8_t sum = 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t hi = 2 * k + 1;
    uint8_t value = static_cast<uint8_t>(HexDigit(line[hi]));
    if (hi + 1 <= digits) value = static_cast<uint8_t>(value * 16 + HexDigit(line[hi + 1]));
    line[k] = value;
    sum = static_cast<uint8_t>(sum + value);
  }
  if (sum != 0) {
    st.failure = CheckSum;
    return LineOutcome::Fail;
  }
  if (line[0] != n - 5) {
    st.failure = RecField;
    return LineOutcome::Fail;
  }

  const uint32_t count = static_cast<uint32_t>(n - 5);
  const uint32_t address = line[1] * 256u + line[2];
  const uint8_t type = line[3];
  const uint8_t* data = line + 4;

  // Data bytes of an address record read as one big-endian number, kept to 32 bits.
  auto value_of = [&]() {
    uint32_t v = 0;
    for (uint32_t i = 0; i < count; ++i) v = (v << 8) | data[i];
    return v;
  };

  switch (type) {
    case 0x00: {
      if (count == 0) return LineOutcome::Continue;
      const uint64_t start = static_cast<uint64_t>(st.base) + address;
      if (start + count > st.capacity) {
        st.failure = SmallBuffer;
        return LineOutcome::Fail;
      }
      std::memcpy(st.image + start, data, count);
      const uint32_t last = static_cast<uint32_t>(start + count - 1);
      if (!st.loaded_any || last > st.highest) st.highest = last;
      st.loaded_any = true;
      return LineOutcome::Continue;
    }
    case 0x01:
      return LineOutcome::EndOfFile;
    case 0x02:
    case 0x03:
    case 0x05:
      if (count == 0) return LineOutcome::Continue;
      if (count > 8) {
        st.failure = SmallBuffer;
        return LineOutcome::Fail;
      }
      if (type == 0x02) st.base = value_of() << 4;
      return LineOutcome::Continue;
    case 0x04:
      if (count == 0) return LineOutcome::Continue;
      if (count > 4) {
        st.failure = SmallBuffer;
        return LineOutcome::Fail;
      }
      st.base = value_of() << 16;
      return LineOutcome::Continue;
    default:
      return LineOutcome::Continue;  // types 06 and above carry nothing for us
  }
}

// Takes HEX text in pieces of any size; the same results whatever the pieces are.
class HexParser {
 public:
  HexParser(uint8_t* image, uint32_t capacity) : st_{image, capacity} {}

  // False once the load has ended: an end-of-file record or a failure.
  bool Feed(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
      // Take the bytes up to the next line end, or to the end of what was given.
      const uint8_t* from = data + pos;
      const uint8_t* stop = data + size;
      const uint8_t* at = from;
      while (at < stop && *at != '\n' && *at != '\r') ++at;
      const size_t count = static_cast<size_t>(at - from);
      if (len_ + count > kMaxLine) {  // the 522nd character of a line has arrived
        st_.failure = LongLine;
        return false;
      }
      std::memcpy(line_ + len_, from, count);
      len_ += count;
      pos += count;
      if (at == stop) break;
      ++pos;  // line-end bytes are never stored
      const LineOutcome outcome = HandleLine(line_, len_, st_);
      len_ = 0;
      if (outcome == LineOutcome::Fail) return false;
      if (outcome == LineOutcome::EndOfFile) {
        saw_end_ = true;
        return false;
      }
      if (*at == '\n') ++newlines_;
    }
    return true;
  }

  // The end of the text: what follows the last line end is a line of its own.
  void Finish() {
    if (st_.failure != Ok || saw_end_) return;
    const LineOutcome outcome = HandleLine(line_, len_, st_);
    if (outcome == LineOutcome::EndOfFile) saw_end_ = true;
  }

  HexResult Result(uint32_t& size, HexLoadInfo* info) const {
    if (info) {
      *info = HexLoadInfo{};
      info->saw_end = saw_end_;
      if (st_.failure != Ok) info->line = newlines_ + 1;
    }
    if (st_.failure != Ok) return st_.failure;
    size = st_.loaded_any ? st_.highest + 1 : 0;
    if (info) info->size = size;
    return Ok;
  }

 private:
  LoadState st_;
  uint8_t line_[kMaxLine];
  size_t len_ = 0;
  size_t newlines_ = 0;  // line ends seen before the current line: its number less one
  bool saw_end_ = false;
};

}  // namespace

HexResult ReadHexBytes(uint32_t& size, const uint8_t* data, size_t length, uint8_t* image,
                       HexLoadInfo* info) {
  std::memset(image, 0xFF, size);
  HexParser parser(image, size);
  if (parser.Feed(data, length)) parser.Finish();
  return parser.Result(size, info);
}

HexResult ReadHexFile(uint32_t& size, const std::string& path, uint8_t* image, HexLoadInfo* info) {
  if (info) *info = HexLoadInfo{};
  std::memset(image, 0xFF, size);
  InputFile file;
  if (!file.Open(path)) return OpenError;

  // Fixed working storage: one read chunk, and the parser's one line.
  uint8_t chunk[kReadChunk];
  HexParser parser(image, size);
  for (;;) {
    const long got = file.Read(chunk, sizeof chunk);
    if (got < 0) return ReadError;
    if (got == 0) {
      parser.Finish();
      break;
    }
    if (!parser.Feed(chunk, static_cast<size_t>(got))) break;
  }
  return parser.Result(size, info);
}

}  // namespace kelvo
