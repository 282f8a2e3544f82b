#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "files/input_file.h"
#include "hex/hex_file.h"

namespace kelvo {

namespace {

constexpr size_t kMaxLine = 521;  // a colon and 520 digits: a record with 255 data bytes
constexpr size_t kMaxRecord = (kMaxLine - 1 + 1) / 2;
constexpr size_t kReadChunk = 64 * 1024;
constexpr uint8_t kBom[] = {0xEF, 0xBB, 0xBF};

// Value of a hexadecimal digit, or kNotDigit for any other byte: OR-ing the values of a run
// shows at once whether all of them were digits.
constexpr uint8_t kNotDigit = 0x80;
constexpr auto kNibble = [] {
  std::array<uint8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = c >= '0' && c <= '9'   ? static_cast<uint8_t>(c - '0')
                : c >= 'A' && c <= 'F' ? static_cast<uint8_t>(c - 'A' + 10)
                : c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 10)
                                       : kNotDigit;
  }
  return values;
}();

inline bool IsDigit(uint8_t c) {
  return kNibble[c] != kNotDigit;
}
inline bool IsLineEnd(uint8_t c) {
  return c == '\n' || c == '\r';
}

// The byte that two digits make, with kPairValid set, indexed by the two characters as one
// little-endian 16-bit value; 0 when either is no hexadecimal digit. One look-up a byte on the
// fast path, and AND-ing the values of a run shows whether all of them were digit pairs.
constexpr uint16_t kPairValid = 0x100;
constexpr auto kPairs = [] {
  constexpr char kDigitChars[] = "0123456789ABCDEFabcdef";
  std::array<uint16_t, 65536> values{};
  for (const char hi : std::string_view(kDigitChars)) {
    for (const char lo : std::string_view(kDigitChars)) {
      const auto h = static_cast<uint8_t>(hi);
      const auto l = static_cast<uint8_t>(lo);
      values[h | (l << 8)] = static_cast<uint16_t>(kPairValid | (kNibble[h] << 4) | kNibble[l]);
    }
  }
  return values;
}();

inline uint16_t PairAt(const uint8_t* p) {
  return kPairs[p[0] | (p[1] << 8)];
}

// Decodes the well-formed record that starts at p (a colon): as many digits as its count byte
// announces, all of them hexadecimal, and no digit right behind them. Returns the record's
// length in bytes, or 0 when the line needs the general path (which then finds the same result
// the long way); sum receives the 8-bit sum of its bytes.
size_t DecodeRecord(const uint8_t* p, const uint8_t* stop, uint8_t* rec, uint8_t& sum) {
  if (stop - p < 3) return 0;
  const uint16_t count = PairAt(p + 1);
  if (!(count & kPairValid)) return 0;
  const size_t n = (count & 0xFF) + 5u;
  if (static_cast<size_t>(stop - p) < 1 + 2 * n) return 0;
  const uint8_t* digits = p + 1;
  uint16_t all_valid = kPairValid;
  uint8_t total = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint16_t value = PairAt(digits + 2 * k);
    all_valid &= value;
    rec[k] = static_cast<uint8_t>(value);
    total = static_cast<uint8_t>(total + value);
  }
  if (!all_valid) return 0;
  const uint8_t* after = digits + 2 * n;
  if (after < stop && IsDigit(*after)) return 0;
  sum = total;
  return n;
}

// What one line does to the load.
enum class LineOutcome { Continue, EndOfFile, Fail };

// The state of one load, and what it does with each line.
class Loader {
 public:
  Loader(uint8_t* image, uint32_t capacity, HexLoadInfo* info)
      : image_(image), capacity_(capacity), info_(info) {}

  // A line that no fast decode took: every test in its order.
  LineOutcome Line(const uint8_t* line, size_t len, size_t number) {
    if (len <= 10 || line[0] != ':') {
      if (info_ && info_->stray_line == 0 && !IsBlank(line, len)) info_->stray_line = number;
      return LineOutcome::Continue;
    }
    size_t digits = 0;
    while (1 + digits < len && IsDigit(line[1 + digits])) ++digits;
    if (digits < 10) return Failed(HexResult::ShortLine);

    // Byte k comes from positions 2k+1 and 2k+2; an odd run's last byte from its last digit.
    uint8_t rec[kMaxRecord];
    const size_t n = (digits + 1) / 2;
    uint8_t sum = 0;
    for (size_t k = 0; k < n; ++k) {
      const size_t hi = 2 * k + 1;
      uint8_t value = kNibble[line[hi]];
      if (hi + 1 <= digits) value = static_cast<uint8_t>(value * 16 + kNibble[line[hi + 1]]);
      rec[k] = value;
      sum = static_cast<uint8_t>(sum + value);
    }
    return Record(rec, n, sum, number);
  }

  // A decoded record and the sum of its bytes: the checksum, the count, then the type.
  LineOutcome Record(const uint8_t* rec, size_t n, uint8_t sum, size_t number) {
    if (sum != 0) return Failed(HexResult::CheckSum);
    if (rec[0] != n - 5) return Failed(HexResult::RecField);

    const uint32_t count = static_cast<uint32_t>(n - 5);
    const uint32_t address = rec[1] * 256u + rec[2];
    const uint8_t type = rec[3];
    const uint8_t* data = rec + 4;

    // Data bytes of an address record read as one big-endian number, kept to 32 bits.
    auto value_of = [&]() {
      uint32_t v = 0;
      for (uint32_t i = 0; i < count; ++i) v = (v << 8) | data[i];
      return v;
    };

    switch (type) {
      case 0x00: {
        if (count == 0) return LineOutcome::Continue;
        const uint64_t start = static_cast<uint64_t>(base_) + address;
        if (start + count > capacity_) return Failed(HexResult::SmallBuffer);
        if (info_) Track(static_cast<uint32_t>(start), data, count, number);
        std::memcpy(image_ + start, data, count);
        const uint32_t last = static_cast<uint32_t>(start + count - 1);
        if (!loaded_any_ || last > highest_) highest_ = last;
        loaded_any_ = true;
        return LineOutcome::Continue;
      }
      case 0x01:
        return LineOutcome::EndOfFile;
      case 0x02:
      case 0x03:
      case 0x05:
        if (count == 0) return LineOutcome::Continue;
        if (count > 8) return Failed(HexResult::SmallBuffer);
        if (type == 0x02) base_ = value_of() << 4;
        return LineOutcome::Continue;
      case 0x04:
        if (count == 0) return LineOutcome::Continue;
        if (count > 4) return Failed(HexResult::SmallBuffer);
        base_ = value_of() << 16;
        return LineOutcome::Continue;
      default:
        return LineOutcome::Continue;  // types 06 and above carry nothing for us
    }
  }

  LineOutcome Failed(HexResult result) {
    failure_ = result;
    return LineOutcome::Fail;
  }

  HexResult failure() const { return failure_; }
  bool loaded_any() const { return loaded_any_; }
  uint32_t highest() const { return highest_; }

 private:
  static bool IsBlank(const uint8_t* line, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      if (line[i] != ' ' && line[i] != '\t') return false;
    }
    return true;
  }

  // Marks the positions a data record writes, a word of the map at a time, and notes the first
  // record that gives a position loaded before another value.
  void Track(uint32_t start, const uint8_t* data, uint32_t count, size_t number) {
    std::vector<uint64_t>& loaded = info_->loaded;
    if (loaded.empty()) loaded.assign((capacity_ + 63) / 64, 0);  // made at the first data
    for (uint32_t at = start, end = start + count; at < end;) {
      const uint32_t bit = at % 64;
      const uint32_t n = std::min(64 - bit, end - at);
      const uint64_t mask = (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1) << bit;
      uint64_t& word = loaded[at / 64];
      if ((word & mask) && info_->overlap_line == 0) {
        for (uint32_t i = 0; i < n; ++i) {
          if ((word >> (bit + i) & 1) && image_[at + i] != data[at - start + i]) {
            info_->overlap_line = number;
            break;
          }
        }
      }
      word |= mask;
      at += n;
    }
  }

  uint8_t* image_;
  uint32_t capacity_;
  HexLoadInfo* info_;
  uint32_t base_ = 0;
  bool loaded_any_ = false;
  uint32_t highest_ = 0;
  HexResult failure_ = HexResult::Ok;
};

// Takes HEX text in pieces of any size; the same results whatever the pieces are. Lines that
// lie whole within a piece are decoded where they lie; only a line cut by the end of a piece is
// copied, into the one fixed line buffer.
class HexParser {
 public:
  HexParser(uint8_t* image, uint32_t capacity, HexLoadInfo* info)
      : loader_(image, capacity, info) {}

  // False once the load has ended: an end-of-file record or a failure.
  bool Feed(const uint8_t* data, size_t size) {
    piece_ = data;
    const uint8_t* at = data;
    const uint8_t* const stop = data + size;
    if (!bom_done_) at = SkipBom(at, stop);
    if (carrying_) {
      at = FinishCarriedLine(at, stop);
      if (!at) return false;
      if (carrying_) return true;
    }
    uint8_t rec[kMaxRecord];
    while (at < stop) {
      const uint8_t* line = at;
      uint8_t sum = 0;
      const size_t n = *line == ':' ? DecodeRecord(line, stop, rec, sum) : 0;
      // The digits just decoded hold no line end: the search for it starts behind them.
      const uint8_t* end = n ? line + 1 + 2 * n : line;
      const uint8_t* limit =
          stop - line > static_cast<ptrdiff_t>(kMaxLine) ? line + kMaxLine + 1 : stop;
      while (end < limit && !IsLineEnd(*end)) ++end;
      if (end == limit) {
        if (static_cast<size_t>(end - line) > kMaxLine) {  // the 522nd character has arrived
          loader_.Failed(HexResult::LongLine);
          return false;
        }
        Carry(line, static_cast<size_t>(stop - line));
        return true;
      }
      const LineOutcome outcome =
          n ? loader_.Record(rec, n, sum, newlines_ + 1)
            : loader_.Line(line, static_cast<size_t>(end - line), newlines_ + 1);
      if (!Handled(outcome)) {
        consumed_ = static_cast<size_t>(end - data) + 1;
        return false;
      }
      if (*end == '\n') ++newlines_;
      at = end + 1;
    }
    return true;
  }

  // The end of the text: what follows the last line end is a line of its own.
  void Finish() {
    if (!bom_done_) {
      bom_done_ = true;
      Carry(kBom, bom_seen_);
    }
    Handled(loader_.Line(line_, len_, newlines_ + 1));
  }

  HexResult Result(uint32_t& size, HexLoadInfo* info) const {
    if (info) {
      info->saw_end = saw_end_;
      info->loaded_data = loader_.loaded_any();
      if (loader_.failure() != HexResult::Ok) info->line = newlines_ + 1;
    }
    if (loader_.failure() != HexResult::Ok) return loader_.failure();
    size = loader_.loaded_any() ? loader_.highest() + 1 : 0;
    if (info) info->size = size;
    return HexResult::Ok;
  }

  bool saw_end() const { return saw_end_; }
  // Line ends seen before the line that ended the load, and how far into the last piece it went.
  size_t newlines() const { return newlines_; }
  size_t consumed() const { return consumed_; }

 private:
  // A UTF-8 byte-order mark, as editors on Windows save one, is no part of the first line.
  const uint8_t* SkipBom(const uint8_t* at, const uint8_t* stop) {
    while (at < stop && bom_seen_ < sizeof kBom && *at == kBom[bom_seen_]) {
      ++at;
      ++bom_seen_;
    }
    if (bom_seen_ == sizeof kBom) {
      bom_done_ = true;
    } else if (at < stop) {
      // Not a mark after all: what looked like one belongs to the first line.
      bom_done_ = true;
      Carry(kBom, bom_seen_);
    }
    return at;
  }

  void Carry(const uint8_t* from, size_t count) {
    std::memcpy(line_ + len_, from, count);
    len_ += count;
    carrying_ = true;
  }

  // Completes the line that the previous piece cut off. Returns where this piece goes on, or
  // null when the load has ended.
  const uint8_t* FinishCarriedLine(const uint8_t* at, const uint8_t* stop) {
    const uint8_t* end = at;
    while (end < stop && !IsLineEnd(*end)) ++end;
    const size_t count = static_cast<size_t>(end - at);
    if (len_ + count > kMaxLine) {
      loader_.Failed(HexResult::LongLine);
      return nullptr;
    }
    std::memcpy(line_ + len_, at, count);
    len_ += count;
    if (end == stop) return stop;
    carrying_ = false;
    const size_t length = len_;
    len_ = 0;
    if (!Handled(loader_.Line(line_, length, newlines_ + 1))) {
      consumed_ = static_cast<size_t>(end - piece_) + 1;
      return nullptr;
    }
    if (*end == '\n') ++newlines_;
    return end + 1;
  }

  // False when the outcome ends the load.
  bool Handled(LineOutcome outcome) {
    if (outcome == LineOutcome::EndOfFile) saw_end_ = true;
    return outcome == LineOutcome::Continue;
  }

  Loader loader_;
  uint8_t line_[kMaxLine];
  size_t len_ = 0;
  bool carrying_ = false;
  size_t newlines_ = 0;             // line ends seen before the current line: its number less one
  const uint8_t* piece_ = nullptr;  // the piece being fed
  size_t consumed_ = 0;             // bytes of that piece up to the line that ended the load
  size_t bom_seen_ = 0;
  bool bom_done_ = false;
  bool saw_end_ = false;
};

// The first record line after the end-of-file record: a second file appended to the first.
size_t RecordAfterEnd(const uint8_t* data, size_t length, size_t from, size_t line) {
  bool at_line_start = true;
  for (size_t i = from; i < length; ++i) {
    const uint8_t c = data[i];
    if (at_line_start && c == ':') return line;
    at_line_start = IsLineEnd(c);
    if (c == '\n') ++line;
  }
  return 0;
}

void StartInfo(HexLoadInfo* info) {
  if (info) *info = HexLoadInfo{};
}

}  // namespace

bool HexLoadInfo::Loaded(uint32_t address) const {
  return address / 64 < loaded.size() && (loaded[address / 64] >> (address % 64)) & 1;
}

HexResult ReadHexBytes(uint32_t& size, const uint8_t* data, size_t length, uint8_t* image,
                       HexLoadInfo* info) {
  StartInfo(info);
  std::memset(image, 0xFF, size);
  HexParser parser(image, size, info);
  const bool ended_early = !parser.Feed(data, length);
  if (!ended_early) parser.Finish();
  const HexResult result = parser.Result(size, info);
  if (info && ended_early && parser.saw_end()) {
    // The end record's own line end was consumed with it; the count goes on behind it.
    const size_t from = parser.consumed();
    const size_t line = parser.newlines() + 1 + (from > 0 && data[from - 1] == '\n');
    info->after_end_line = RecordAfterEnd(data, length, from, line);
  }
  return result;
}

HexResult ReadHexFile(uint32_t& size, const std::string& path, uint8_t* image, HexLoadInfo* info) {
  StartInfo(info);
  std::memset(image, 0xFF, size);
  InputFile file;
  if (!file.Open(path)) {
    if (info) info->error_number = file.error();
    return HexResult::OpenError;
  }

  // Fixed working storage: one read chunk, and the parser's one line.
  uint8_t chunk[kReadChunk];
  HexParser parser(image, size, info);
  for (;;) {
    const long got = file.Read(chunk, sizeof chunk);
    if (got < 0) {
      if (info) info->error_number = file.error();
      return HexResult::ReadError;
    }
    if (got == 0) {
      parser.Finish();
      break;
    }
    if (!parser.Feed(chunk, static_cast<size_t>(got))) break;
  }
  return parser.Result(size, info);
}

}  // namespace kelvo
