#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "hex/hex_file.h"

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

}  // namespace

HexResult ReadHexFile(uint32_t& size, const std::string& path, uint8_t* image) {
  const uint32_t capacity = size;
  std::memset(image, 0xFF, capacity);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OpenError;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return OpenError;
  }

  // Fixed working storage: one read chunk and one line; the record is decoded within the line.
  uint8_t chunk[kReadChunk];
  size_t have = 0;
  size_t pos = 0;
  uint8_t line[kMaxLine];
  size_t len = 0;
  LoadState st{image, capacity};

  for (;;) {
    if (pos == have) {
      ssize_t got;
      do {
        got = ::read(fd, chunk, sizeof chunk);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        ::close(fd);
        return ReadError;
      }
      if (got == 0) {
        // The text after the last line end is a line of its own.
        if (HandleLine(line, len, st) == LineOutcome::Fail) {
          ::close(fd);
          return st.failure;
        }
        break;
      }
      have = static_cast<size_t>(got);
      pos = 0;
    }
    // Take the bytes up to the next line end, or to the end of what was read.
    const uint8_t* from = chunk + pos;
    const uint8_t* stop = chunk + have;
    const uint8_t* at = from;
    while (at < stop && *at != '\n' && *at != '\r') ++at;
    const size_t count = static_cast<size_t>(at - from);
    if (len + count > kMaxLine) {  // the 522nd character of a line has arrived
      ::close(fd);
      return LongLine;
    }
    std::memcpy(line + len, from, count);
    len += count;
    pos += count;
    if (at == stop) continue;
    ++pos;  // line-end bytes are never stored
    const LineOutcome outcome = HandleLine(line, len, st);
    len = 0;
    if (outcome == LineOutcome::Fail) {
      ::close(fd);
      return st.failure;
    }
    if (outcome == LineOutcome::EndOfFile) break;
  }

  ::close(fd);
  size = st.loaded_any ? st.highest + 1 : 0;
  return Ok;
}

}  // namespace kelvo
