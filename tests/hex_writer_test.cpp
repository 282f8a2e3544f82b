// What WriteHexFile writes and refuses, on every system.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "hex/hex_file.h"
#include "tests/support/files.h"

namespace kelvo {
namespace {

using test::ReadText;
using test::TempDir;

// Returns the text of a file written from the first size bytes of image. The text is read before
// dir goes out of scope.
std::string Write(const std::vector<uint8_t>& image, uint32_t size) {
  TempDir dir;
  const std::string path = dir.File("out.hex");
  EXPECT_EQ(WriteHexFile(image.data(), path, size), HexResult::Ok);
  return ReadText(path);
}

TEST(HexWriter, WritesTheDocumentedExamples) {
  // The checksum brings the sum of a record's bytes to 0 modulo 256: 03 + 12 + 34 + 56 is 9F in
  // hex, so the line ends in 61. The end record has no newline after it.
  EXPECT_EQ(Write({0x12, 0x34, 0x56}, 3), ":0300000012345661\n:00000001FF");
  // An image of size 0 still gets a data record of length 0 before the end record.
  EXPECT_EQ(Write({}, 0), ":0000000000\n:00000001FF");

  std::vector<uint8_t> forty(40);
  for (int i = 0; i < 40; ++i) forty[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Write(forty, 40),
            ":20000000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FF0\n"
            ":080020002021222324252627BC\n:00000001FF");
}

TEST(HexWriter, SegmentRecordsOnlyAbove64KiB) {
  const std::vector<uint8_t> ff(65537, 0xFF);
  // 65536 bytes fit the 16-bit address of a data record. One byte more brings in a record for
  // segment 1, and one for segment 0 at the top of the file.
  const std::string exact = Write(ff, 65536);
  EXPECT_EQ(exact.find(":02000004"), std::string::npos);

  const std::string above = Write(ff, 65537);
  // The last full record of segment 0 starts at FFE0 and its 32 bytes end exactly at 64 KiB, so
  // the next address restarts at 0000 under segment 1.
  const std::string line = ":20FFE000" + std::string(64, 'F') + "21\n";
  EXPECT_EQ(above.substr(0, 16), ":020000040000FA\n");
  EXPECT_NE(above.find(line + ":020000040001F9\n:01000000FF00\n:00000001FF"), std::string::npos);
}

TEST(HexWriter, FileLengthsOfTheTwoMemories) {
  const std::vector<uint8_t> flash = test::MakeImage(FlashSize, 1);
  TempDir dir;
  ASSERT_EQ(WriteHexFile(flash.data(), dir.File("f.hex"), FlashSize), HexResult::Ok);
  ASSERT_EQ(WriteHexFile(flash.data(), dir.File("e.hex"), EepromSize), HexResult::Ok);
  const std::string f = ReadText(dir.File("f.hex"));
  // 262144 bytes make 8192 records of 76 characters with the newline, four segment lines add 64
  // and the end record 11: 622592 + 64 + 11 = 622667. The EEPROM needs 128 records and no segment
  // line: 9728 + 11 = 9739.
  EXPECT_EQ(f.size(), 622667u);
  EXPECT_EQ(ReadText(dir.File("e.hex")).size(), 9739u);
  for (const char* seg :
       {":020000040000FA\n", ":020000040001F9\n", ":020000040002F8\n", ":020000040003F7\n"}) {
    EXPECT_NE(f.find(seg), std::string::npos) << seg;
  }
  EXPECT_EQ(f.substr(f.size() - 12), "\n:00000001FF");

  // Both load back whole through the reader.
  for (auto [name, size] : {std::pair{"f.hex", FlashSize}, std::pair{"e.hex", EepromSize}}) {
    std::vector<uint8_t> back(size);
    uint32_t loaded = size;
    ASSERT_EQ(ReadHexFile(loaded, dir.File(name), back.data()), HexResult::Ok);
    EXPECT_EQ(loaded, size);
    // e.hex was also written from the flash image, so both files compare against its start.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), flash.begin())) << name;
  }
}

TEST(HexWriter, OddSizesRoundTrip) {
  // The sizes sit around the 32-byte record and the 64 KiB segment: 65569 is one segment plus a
  // full record plus one byte, and 131073 reaches a third segment.
  for (uint32_t size : {1u, 31u, 33u, 65535u, 65569u, 131073u}) {
    const std::vector<uint8_t> image = test::MakeImage(size, size);
    TempDir dir;
    ASSERT_EQ(WriteHexFile(image.data(), dir.File("x.hex"), size), HexResult::Ok);
    std::vector<uint8_t> back(size);
    uint32_t loaded = size;
    ASSERT_EQ(ReadHexFile(loaded, dir.File("x.hex"), back.data()), HexResult::Ok) << size;
    EXPECT_EQ(loaded, size);
    EXPECT_EQ(back, image) << size;
  }
}

TEST(HexWriter, ReplacesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.File("out.hex");
  // The old content is far longer than the new, so any tail left by a missing truncation would
  // show.
  test::WriteText(path, std::string(100000, 'x'));
  const uint8_t one = 0x42;
  ASSERT_EQ(WriteHexFile(&one, path, 1), HexResult::Ok);
  EXPECT_EQ(ReadText(path), ":0100000042BD\n:00000001FF");
}

TEST(HexWriter, CreateErrors) {
  TempDir dir;
  const uint8_t one = 0;
  EXPECT_EQ(WriteHexFile(&one, "", 1), HexResult::CreateError);
  EXPECT_EQ(WriteHexFile(&one, dir.File("no/such/folder/x.hex"), 1), HexResult::CreateError);
  EXPECT_EQ(WriteHexFile(&one, dir.path(), 1), HexResult::CreateError);  // a folder is no file
}

const uint8_t kOne = 0x42;
const std::string kOneText = ":0100000042BD\n:00000001FF";

// The user protected it; the original's create refuses it, for root as well.
TEST(HexWriter, RefusesAWriteProtectedFile) {
  TempDir dir;
  const std::string path = dir.File("keep.hex");
  test::WriteText(path, "protected");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  int err = 0;
  EXPECT_EQ(WriteHexFile(&kOne, path, 1, &err), HexResult::CreateError);
  EXPECT_EQ(err, EACCES);
  // The refusal has to come before the file is truncated, or the old text would be lost.
  EXPECT_EQ(ReadText(path), "protected");
  EXPECT_EQ(CheckFileTarget(path, TargetUse::Save), SaveResult::CreateError);
}

}  // namespace
}  // namespace kelvo
