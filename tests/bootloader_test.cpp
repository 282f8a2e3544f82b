#include "jobs/bootloader.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fakes.h"

namespace kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ExpectedPort;

// Each command's bytes, as the port expects them, and the data its reply brings.
TEST(Bootloader, BytesOnTheLine) {
  Bytes data(512);
  for (int i = 0; i < 512; ++i) data[i] = static_cast<uint8_t>(i * 7);
  const Bytes threes(512, 0x33);  // data equal to the reply value
  const Bytes eeprom = {0xA1, 0xA2, 0xA3};
  ExpectedPort port;
  port.ExpectReadPage(256, threes.data());
  port.ExpectWritePage(1, data.data());
  port.ExpectReadEeprom(14, 3, eeprom.data());
  port.ExpectWriteEeprom(4064, 32, data.data());
  port.ExpectReset();
  // The helpers' bytes, spelled out once: read page 256 and write EEPROM 4064.
  EXPECT_EQ(port.script[0].command, (Bytes{0x32, 0x00, 0x01}));
  EXPECT_EQ(Bytes(port.script[3].command.begin(), port.script[3].command.begin() + 5),
            (Bytes{0x34, 0xE0, 0x0F, 0x20, 0x00}));

  Bootloader boot(port);
  uint8_t page[512];
  EXPECT_TRUE(boot.ReadFlashPage(256, page));
  EXPECT_EQ(page[511], 0x33) << "only the byte after the 512th counts as the reply";
  EXPECT_TRUE(boot.WriteFlashPage(1, data.data()));
  uint8_t three[3] = {};
  EXPECT_TRUE(boot.ReadEeprom(14, 3, three));
  EXPECT_EQ(Bytes(three, three + 3), eeprom);
  EXPECT_TRUE(boot.WriteEeprom(4064, 32, data.data()));
  EXPECT_TRUE(boot.ResetDevice());
}

TEST(Bootloader, WrongOrMissingReplyIsFalse) {
  Bytes data(512, 0);
  ExpectedPort port;
  port.ExpectWritePage(0, data.data());
  port.script.back().reply = {0x30};  // a device that echoes the command byte
  port.ExpectReset();
  port.script.back().reply = {};  // silent: the read fails, the cell keeps the command byte
  port.script.back().cut_short = true;
  port.ExpectReadEeprom(6, 2, data.data());
  port.script.back().reply = {0x01};  // short of the data and the reply
  port.script.back().cut_short = true;

  Bootloader boot(port);
  EXPECT_FALSE(boot.WriteFlashPage(0, data.data()));
  EXPECT_TRUE(boot.failure().wrong_reply);
  EXPECT_EQ(boot.failure().got, 0x30);
  EXPECT_FALSE(boot.ResetDevice());
  EXPECT_FALSE(boot.failure().wrong_reply);
  uint8_t two[2] = {};
  EXPECT_FALSE(boot.ReadEeprom(6, 2, two));
  EXPECT_EQ(two[0], 0x01) << "data already received stays";
}

TEST(Bootloader, StopRequestEndsBeforeTheCommand) {
  ExpectedPort port;  // nothing expected: a byte on the line fails the test
  Bootloader boot(port, [] { return true; });
  EXPECT_FALSE(boot.ResetDevice());
  EXPECT_TRUE(boot.stopped());
}

}  // namespace
}  // namespace kelvo
