#include "jobs/bootloader.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fakes.h"

namespace kelvo {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Bootloader, BytesOnTheLine) {
  test::ScriptedPort port;
  Bootloader boot(port);
  uint8_t page[512];
  Bytes data(512);
  for (int i = 0; i < 512; ++i) data[i] = static_cast<uint8_t>(i * 7);

  port.replies = {};
  for (int i = 0; i < 512; ++i) port.replies.push_back(0x33);  // data equal to the reply value
  port.replies.push_back(0x33);
  EXPECT_TRUE(boot.ReadFlashPage(256, page));
  EXPECT_EQ(port.line, (Bytes{0x32, 0x00, 0x01}));
  EXPECT_EQ(page[511], 0x33);
  EXPECT_TRUE(port.replies.empty()) << "only the byte after the 512th counts as the reply";

  port.line.clear();
  port.replies = {0x31};
  EXPECT_TRUE(boot.WriteFlashPage(1, data.data()));
  EXPECT_EQ(port.line, Concat({0x30, 0x01, 0x00}, data));

  port.line.clear();
  port.replies = {0xA1, 0xA2, 0xA3, 0x37};
  uint8_t three[3] = {};
  EXPECT_TRUE(boot.ReadEeprom(14, 3, three));
  EXPECT_EQ(port.line, (Bytes{0x36, 0x0E, 0x00, 0x03, 0x00}));
  EXPECT_EQ(Bytes(three, three + 3), (Bytes{0xA1, 0xA2, 0xA3}));

  port.line.clear();
  port.replies = {0x35};
  EXPECT_TRUE(boot.WriteEeprom(4064, 32, data.data()));
  EXPECT_EQ(port.line,
            Concat({0x34, 0xE0, 0x0F, 0x20, 0x00}, Bytes(data.begin(), data.begin() + 32)));

  port.line.clear();
  port.replies = {0x39};
  EXPECT_TRUE(boot.ResetDevice());
  EXPECT_EQ(port.line, (Bytes{0x38}));
}

TEST(Bootloader, WrongOrMissingReplyIsFalse) {
  test::ScriptedPort port;
  Bootloader boot(port);
  Bytes data(512, 0);

  port.replies = {0x30};  // a device that echoes the command byte
  EXPECT_FALSE(boot.WriteFlashPage(0, data.data()));
  EXPECT_EQ(port.line.size(), 515u) << "nothing is sent again";

  port.replies = {};  // silent: the read fails, the cell keeps the command byte
  EXPECT_FALSE(boot.ResetDevice());

  port.replies = {0x01, 0x02, 0x36};  // short of the reply
  uint8_t two[2];
  EXPECT_FALSE(boot.ReadEeprom(6, 2, two));
  EXPECT_EQ(two[0], 0x01) << "data already received stays";
}

TEST(Bootloader, StopRequestEndsBeforeTheCommand) {
  test::ScriptedPort port;
  bool stop = true;
  Bootloader boot(port, [&stop] { return stop; });
  port.replies = {0x39};
  EXPECT_FALSE(boot.ResetDevice());
  EXPECT_TRUE(boot.stopped());
  EXPECT_TRUE(port.line.empty());
}

}  // namespace
}  // namespace kelvo
