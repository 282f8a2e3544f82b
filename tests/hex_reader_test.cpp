/*
 * Feeds small HEX texts to the reader and checks the result, the size, the image and the notes it
 * makes about the input. The main table runs through the file reader and then the memory reader,
 * which must agree to the byte. A second table checks the line numbers and flags in HexLoadInfo,
 * on which refusals of doubtful files rest. The remaining tests cover files that cannot be opened
 * or read and a stored fixture. Throughout, size goes in as the capacity and comes out as the
 * loaded size only when the result is Ok.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex/hex_file.h"
#include "tests/support/files.h"

namespace kelvo {
namespace {

using test::TempDir;
using test::WriteText;

// One input and what must come of it. The name becomes part of the test's name, so it must be
// unique and made of letters, digits and underscores.
struct ReadCase {
  const char* name;
  // A std::string with its own length, since some inputs hold NUL bytes; those rows have to give
  // the length explicitly.
  std::string file;
  uint32_t capacity;
  HexResult result;
  // After Ok, one more than the highest position loaded; after another result, the capacity
  // unchanged.
  uint32_t size;                                    // expected size after the call
  std::vector<std::pair<uint32_t, uint8_t>> bytes;  // image positions to check
};

std::string Repeat(char c, size_t n) {
  return std::string(n, c);
}

// A data record with 255 bytes is the longest line: a colon and 520 digits.
std::string LongestRecord() {
  // The colon, 8 digits of header, 510 of data and 2 of check sum make 521 characters, the longest
  // line accepted.
  std::string line = ":FF000000" + Repeat('0', 510);
  // count FF + checksum must make the sum zero: FF + 00 + 00 + 00 + data(0) + cs = 0 -> cs = 01
  return line + "01";
}

// Positions not loaded read as 0xFF. In segment_base, 0x1000 times 16 puts the byte at 65536, so
// the size is 65537. With capacity 16, three bytes at 13 just fit, while at 14 they would end at
// 17 and none is stored. The two odd digit rows fix the order of checks: a trailing 0 leaves the
// sum right and fails the count, a trailing 1 fails the sum first. In the NUL row the length 16 is
// 14 characters of line one plus 0x80 and NUL; with 520 more, line two has 522.
const ReadCase kCases[] = {
    {"three_bytes",
     ":0300000012345661\n:00000001FF",
     16,
     HexResult::Ok,
     3,
     {{0, 0x12}, {1, 0x34}, {2, 0x56}, {3, 0xFF}, {15, 0xFF}}},
    {"segment_base",
     ":020000021000EC\n:0100000042BD\n:00000001FF",
     FlashSize,
     HexResult::Ok,
     65537,
     {{65536, 0x42}, {0, 0xFF}, {65535, 0xFF}}},
    {"ends_exactly_at_capacity",
     ":03000D0012345654",
     16,
     HexResult::Ok,
     16,
     {{13, 0x12}, {15, 0x56}}},
    {"one_byte_beyond_capacity",
     ":0300000012345661\n:03000E0012345653",
     16,
     HexResult::SmallBuffer,
     16,
     {{0, 0x12}, {14, 0xFF}}},
    {"empty_file", "", 16, HexResult::Ok, 0, {{0, 0xFF}}},
    {"only_end_record", ":00000001FF", 16, HexResult::Ok, 0, {{0, 0xFF}}},
    {"crlf_and_cr_line_ends",
     ":0100000011EE\r\n:0100010022DC\r:00000001FF\r\n",
     16,
     HexResult::Ok,
     2,
     {{0, 0x11}, {1, 0x22}}},
    {"last_line_without_line_end", ":0100000011EE", 16, HexResult::Ok, 1, {{0, 0x11}}},
    // Read as stored on every system: CR LF stays two bytes, and 0x1A ends nothing.
    {"binary_not_text_mode",
     std::string(":0100000011EE\r\n\x1a\r\n:0100010022DC\r\n"),
     16,
     HexResult::Ok,
     2,
     {{0, 0x11}, {1, 0x22}}},
    {"lower_case_digits", ":03000000abcdef96", 16, HexResult::Ok, 3, {{0, 0xAB}, {2, 0xEF}}},
    {"text_after_digits_ignored", ":0100000011EE  ; comment", 16, HexResult::Ok, 1, {{0, 0x11}}},
    {"short_and_foreign_lines_skipped",
     ":0000\nhello world, this is no record\n:0100000011EE",
     16,
     HexResult::Ok,
     1,
     {{0, 0x11}}},
    {"seven_digits_then_blank", ":0100000 11EE", 16, HexResult::ShortLine, 16, {}},
    {"bad_checksum_keeps_earlier_lines",
     ":0100000011EE\n:0100010022DD\n",
     16,
     HexResult::CheckSum,
     16,
     {{0, 0x11}, {1, 0xFF}}},
    {"count_mismatch", ":0200000011ED", 16, HexResult::RecField, 16, {}},
    {"records_after_end_not_read",
     ":0100000011EE\n:00000001FF\n:zz garbage that would fail",
     16,
     HexResult::Ok,
     1,
     {{0, 0x11}}},
    {"end_record_with_data", ":0100000111ED\n:0100010022DC", 16, HexResult::Ok, 0, {}},
    {"type_06_skipped_after_checks",
     ":0100000611E8\n:0100000011EE",
     16,
     HexResult::Ok,
     1,
     {{0, 0x11}}},
    {"type_06_bad_checksum", ":0100000611E9", 16, HexResult::CheckSum, 16, {}},
    {"linear_base",
     ":020000040001F9\n:0100000042BD",
     FlashSize,
     HexResult::Ok,
     65537,
     {{65536, 0x42}}},
    {"start_records_do_not_move_data",
     ":0400000512345678E3\n:0400000300001000E9\n:0100000042BD",
     16,
     HexResult::Ok,
     1,
     {{0, 0x42}}},
    {"type_04_with_five_bytes",
     ":050000040000000001F6",
     FlashSize,
     HexResult::SmallBuffer,
     FlashSize,
     {}},
    {"type_02_with_nine_bytes",
     ":09000002000000000000000001F4",
     FlashSize,
     HexResult::SmallBuffer,
     FlashSize,
     {}},
    {"count_zero_data_changes_nothing", ":00001000F0\n:0100000011EE", 16, HexResult::Ok, 1, {}},
    {"record_crosses_64k",
     ":020000040000FA\n:02FFFF001122CD",
     FlashSize,
     HexResult::Ok,
     65537,
     {{65535, 0x11}, {65536, 0x22}}},
    {"later_record_overwrites", ":0100000011EE\n:0100000022DD", 16, HexResult::Ok, 1, {{0, 0x22}}},
    {"odd_digit_count_fails_count", ":0100000011EE0", 16, HexResult::RecField, 16, {}},
    {"odd_digit_count_fails_sum", ":0100000011EE1", 16, HexResult::CheckSum, 16, {}},
    {"longest_line_loads",
     LongestRecord(),
     256,
     HexResult::Ok,
     255,
     {{0, 0x00}, {254, 0x00}, {255, 0xFF}}},
    {"line_of_522_fails", LongestRecord() + "0", 256, HexResult::LongLine, 256, {}},
    {"nul_and_high_bytes_count_as_line_text",
     std::string(":0100000011EE\n\x80\0", 16) + Repeat('x', 520),
     16,
     HexResult::LongLine,
     16,
     {{0, 0x11}}},
    // A UTF-8 byte-order mark (editors on Windows write one) is skipped at the very start only.
    {"utf8_bom_skipped",
     "\xEF\xBB\xBF:0300000012345661\n:00000001FF",
     16,
     HexResult::Ok,
     3,
     {{0, 0x12}, {2, 0x56}}},
    {"bom_on_a_later_line_is_text",
     ":0100000011EE\n\xEF\xBB\xBF:0100010022DC",
     16,
     HexResult::Ok,
     1,
     {{0, 0x11}, {1, 0xFF}}},
    {"half_a_bom_is_text", "\xEF\xBB:0100000011EE", 16, HexResult::Ok, 0, {{0, 0xFF}}},
};

class HexReaderTest : public testing::TestWithParam<ReadCase> {};

// Each row is read from a file and then from memory, so a row added to the table covers both
// readers.
TEST_P(HexReaderTest, LoadsAsDescribed) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("in.hex");
  WriteText(path, c.file);
  // 0xAA differs from the 0xFF fill, so a fill that runs past the capacity is caught as well as
  // data that does.
  std::vector<uint8_t> image(c.capacity + 8, 0xAA);  // guard bytes beyond the capacity
  // Passed by reference: the capacity on the way in, the loaded size on the way out.
  uint32_t size = c.capacity;
  EXPECT_EQ(ReadHexFile(size, path, image.data()), c.result);
  EXPECT_EQ(size, c.size);
  for (const auto& [at, value] : c.bytes) EXPECT_EQ(image[at], value) << "position " << at;
  // ASSERT ends the loop at the first guard byte that changed instead of reporting all eight.
  for (uint32_t i = c.capacity; i < image.size(); ++i)
    ASSERT_EQ(image[i], 0xAA) << "wrote beyond capacity";

  // The same text from memory: the same result, size and image.
  std::vector<uint8_t> again(c.capacity + 8, 0xAA);
  uint32_t size_again = c.capacity;
  // The length goes along with the pointer, so NUL bytes in the text do not cut it short.
  EXPECT_EQ(ReadHexBytes(size_again, reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size(),
                         again.data()),
            c.result);
  EXPECT_EQ(size_again, c.size);
  // Compares the whole buffers, guard bytes included, and on failed loads too: both readers must
  // leave the same partial image.
  EXPECT_EQ(again, image);
}

// What a load tells beside its result, for the command line's refusals.
struct InfoCase {
  const char* name;
  std::string text;
  bool loaded_data;
  // Line numbers counted from 1, with 0 for nothing found. They give the first such line: text
  // that is no record, a record that changes a byte already loaded, and a record after the end
  // record.
  size_t stray_line, overlap_line, after_end_line;
};

const InfoCase kInfoCases[] = {
    {"clean", ":0100000011EE\n:00000001FF\n", true, 0, 0, 0},
    {"only_end_record", ":00000001FF\n", false, 0, 0, 0},
    {"checksum_on_the_only_record", ":0100000011EF\n:00000001FF\n", false, 0, 0, 0},
    {"raw_binary",
     std::string("\x7f"
                 "ELF\x02\x01\x01\0\0\0\0\0",
                 12),
     false, 1, 0, 0},
    {"blank_lines_are_no_text", "\n  \t\n:0100000011EE\n:00000001FF", true, 0, 0, 0},
    {"text_before_the_end", ":0100000011EE\nhello\n:00000001FF\n", true, 2, 0, 0},
    {"text_after_the_end_is_not_read", ":0100000011EE\n:00000001FF\nhello\n", true, 0, 0, 0},
    {"two_files_joined", ":0100000011EE\r\n:00000001FF\r\n:0100010022DC\r\n:00000001FF\r\n", true,
     0, 0, 3},
    {"same_bytes_twice", ":0100000011EE\n:0100000011EE\n:00000001FF", true, 0, 0, 0},
    // A record across two words of the map of loaded positions, then one byte in the second.
    {"same_byte_across_a_map_word",
     ":20003000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FC0\n:0100410011AD\n:"
     "00000001FF",
     true, 0, 0, 0},
    {"other_byte_across_a_map_word",
     ":20003000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FC0\n:0100410011AD\n:"
     "010042009924\n:00000001FF",
     true, 0, 3, 0},
    {"other_bytes_over_loaded_ones", ":020000001122CB\n:0100010033CB\n:00000001FF", true, 0, 2, 0},
};

// Kept apart from HexReaderTest because its rows describe the notes of a load, not its result or
// image.
class HexReaderInfo : public testing::TestWithParam<InfoCase> {};

TEST_P(HexReaderInfo, ReportsWhatItSkippedAndOverwrote) {
  const InfoCase& c = GetParam();
  std::vector<uint8_t> image(FlashSize);
  uint32_t size = FlashSize;
  HexLoadInfo info;
  // The result is left unchecked on purpose of the table: a row may fail to load, as the one with
  // the bad check sum does, and the notes must be right even then.
  ReadHexBytes(size, reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), image.data(),
               &info);
  EXPECT_EQ(info.loaded_data, c.loaded_data);
  EXPECT_EQ(info.stray_line, c.stray_line);
  EXPECT_EQ(info.overlap_line, c.overlap_line);
  EXPECT_EQ(info.after_end_line, c.after_end_line);
}

// Names the tests after their rows, so that a failure shows which input it was instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Cases, HexReaderInfo, testing::ValuesIn(kInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Not part of the table, as it asks for the positions themselves. Two bytes at address 5 and one
// at 0x10 must mark 5, 6 and 16 and leave the gap between them unmarked.
TEST(HexReaderInfo, MarksEveryLoadedPosition) {
  const std::string text = ":020005001122C6\n:0100100033BC\n";
  std::vector<uint8_t> image(EepromSize);
  uint32_t size = EepromSize;
  HexLoadInfo info;
  ASSERT_EQ(ReadHexBytes(size, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                         image.data(), &info),
            HexResult::Ok);
  std::vector<uint32_t> loaded;
  // Goes over the full capacity, not just the loaded size, so a mark set too far up would show as
  // well.
  for (uint32_t at = 0; at < EepromSize; ++at) {
    if (info.Loaded(at)) loaded.push_back(at);
  }
  EXPECT_EQ(loaded, (std::vector<uint32_t>{5, 6, 16}));
}

INSTANTIATE_TEST_SUITE_P(Cases, HexReaderTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HexReaderErrors, MissingFileFillsImageAndKeepsSize) {
  // Starts as zeros, so that the 0xFF found afterwards must come from the reader: the image is
  // filled even when no file could be opened.
  std::vector<uint8_t> image(64, 0x00);
  uint32_t size = 64;
  EXPECT_EQ(ReadHexFile(size, "/nonexistent/dir/file.hex", image.data()), HexResult::OpenError);
  EXPECT_EQ(size, 64u);
  for (uint8_t b : image) ASSERT_EQ(b, 0xFF);
  // An empty path is an open error like any other, not an empty file, which would load as Ok with
  // size 0.
  EXPECT_EQ(ReadHexFile(size, "", image.data()), HexResult::OpenError);
}

TEST(HexReaderErrors, DirectoryIsNotAFile) {
  TempDir dir;
  std::vector<uint8_t> image(16);
  uint32_t size = 16;
  // Linux lets a directory be opened for reading and fails only the read itself, yet the caller
  // must see OpenError, as for a missing file, and not ReadError.
  EXPECT_EQ(ReadHexFile(size, dir.path(), image.data()), HexResult::OpenError);
}

TEST(HexReaderErrors, FailingReadIsReadError) {
  // /proc/self/mem opens but its first page cannot be read.
  std::vector<uint8_t> image(16);
  uint32_t size = 16;
  EXPECT_EQ(ReadHexFile(size, "/proc/self/mem", image.data()), HexResult::ReadError);
  // A failed read keeps the size passed in, just as a failed open does.
  EXPECT_EQ(size, 16u);
}

TEST(HexReaderFixtures, WrittenFilesLoadBack) {
  // Small fixture files kept in the repository, written by another tool's conventions
  // (CR LF line ends, a start address record).
  std::vector<uint8_t> image(EepromSize);
  uint32_t size = EepromSize;
  ASSERT_EQ(ReadHexFile(size, test::Fixture("eeprom-crlf.hex"), image.data()), HexResult::Ok);
  // The last byte loaded is at position 16, checked below, so the size is 17. The start address
  // record must not add to it.
  EXPECT_EQ(size, 17u);
  EXPECT_EQ(image[6], 0x12);
  EXPECT_EQ(image[16], 0x56);
}

}  // namespace
}  // namespace kelvo
