/*
 * Drives the simulated instrument byte by byte and checks its replies, its memory and its injected
 * faults. A device starts out waiting for a probe, takes commands after 'A' and 'B', and goes back
 * to waiting after the reset command '8'. A pseudo-random byte stream then checks that it survives
 * any input. The last test runs the real program and checks the files it loads and saves.
 */
#include "sim/sim_device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "hex/hex_file.h"
#include "tests/support/files.h"
#include "tests/support/sim_process.h"

namespace kelvo::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// The device keeps its state between calls, so a command may be split over several of them; only
// the replies to these bytes are returned.
Bytes Feed(SimDevice& d, const Bytes& in) {
  Bytes out;
  for (uint8_t b : in) d.Receive(b, out);
  return out;
}

// The device answers 'A' with 'B', and the 'B' sent back to it opens the command phase.
Bytes Connected(SimDevice& d) {
  const Bytes reply = Feed(d, {'A', 'B'});
  EXPECT_EQ(d.phase(), SimDevice::Phase::Command);
  return reply;
}

// Builds a page write: '0', the page number with its low byte first, then 512 equal bytes. Page 3
// is sent as 3, 0 and page 256 as 0, 1.
Bytes Page(uint16_t page, uint8_t fill) {
  Bytes cmd = {'0', static_cast<uint8_t>(page & 0xFF), static_cast<uint8_t>(page >> 8)};
  cmd.insert(cmd.end(), 512, fill);
  return cmd;
}

TEST(SimDevice, CommandsAndReplies) {
  SimDevice d;
  EXPECT_EQ(Feed(d, {'x', 'A'}), (Bytes{'B'}));
  EXPECT_EQ(Feed(d, {'A'}), (Bytes{'B'})) << "a probe that crossed the reply is answered again";
  EXPECT_EQ(Feed(d, {'B'}), Bytes{});

  EXPECT_EQ(Feed(d, Page(3, 0x5A)), (Bytes{'1'}));
  EXPECT_EQ(d.flash()[3 * 512], 0x5A);
  // Page 3 starts at byte 1536, so byte 1535 belongs to page 2 and must still be erased.
  EXPECT_EQ(d.flash()[3 * 512 - 1], 0xFF);

  Bytes read = Feed(d, {'2', 3, 0});
  ASSERT_EQ(read.size(), 513u);
  EXPECT_EQ(read[0], 0x5A);
  EXPECT_EQ(read[512], '3');

  EXPECT_EQ(Feed(d, {'4', 14, 0, 3, 0, 1, 2, 3}), (Bytes{'5'}));
  // Reading five bytes from 13 takes in one neighbour on each side of the three written at 14,
  // which shows that nothing else changed.
  EXPECT_EQ(Feed(d, {'6', 13, 0, 5, 0}), (Bytes{0xFF, 1, 2, 3, 0xFF, '7'}));

  EXPECT_EQ(Feed(d, {'?'}), Bytes{}) << "unknown command bytes get no reply";
  // Address 0x0FFF is 4095, so the second of the two bytes would lie at 4096.
  EXPECT_EQ(Feed(d, {'6', 0xFF, 0x0F, 2, 0}), Bytes{}) << "beyond the EEPROM";
  EXPECT_EQ(Feed(d, {'2', 0x00, 0x02}), Bytes{}) << "page 512 does not exist";

  EXPECT_EQ(Feed(d, {'8'}), (Bytes{'9'}));
  EXPECT_TRUE(d.TakeReset());
  EXPECT_EQ(d.phase(), SimDevice::Phase::AwaitProbe);
  EXPECT_EQ(Feed(d, {'2', 0, 0}), Bytes{}) << "after a reset only a probe is answered";
}

TEST(SimDevice, Faults) {
  {
    Faults f;
    // Commands are counted from 1: the first page write succeeds and the second is answered with
    // '0' in place of '1'.
    f.fail_at = 2;
    SimDevice d(f);
    Connected(d);
    EXPECT_EQ(Feed(d, Page(0, 1)), (Bytes{'1'}));
    EXPECT_EQ(Feed(d, Page(1, 1)), (Bytes{'0'}));
    EXPECT_EQ(d.flash()[512], 0xFF) << "the failed write is not applied";
  }
  {
    Faults f;
    // The count carries on across the reset, so the '8' after reconnecting is the second command.
    // The device stays silent from then on, not just once.
    f.silent_at = 2;
    SimDevice d(f);
    Connected(d);
    EXPECT_EQ(Feed(d, {'8'}), (Bytes{'9'}));
    Connected(d);
    EXPECT_EQ(Feed(d, {'8'}), Bytes{});
    EXPECT_EQ(Feed(d, {'8'}), Bytes{});
  }
  {
    Faults f;
    // Byte 513 is offset 1 of page 1. Its stored 0x0F is read back with all bits inverted, as
    // 0xF0, while its neighbour is unaffected.
    f.flip_flash = 513;
    SimDevice d(f);
    Connected(d);
    d.flash()[513] = 0x0F;
    const Bytes read = Feed(d, {'2', 1, 0});
    EXPECT_EQ(read[1], 0xF0);
    EXPECT_EQ(read[0], 0xFF);
  }
  {
    Faults f;
    f.echo = true;
    SimDevice d(f);
    EXPECT_EQ(Feed(d, {'A'}), (Bytes{'A', 'B'}));
    EXPECT_EQ(Feed(d, {'B', '8'}), (Bytes{'B', '8', '9'}));
  }
  {
    Faults f;
    f.noise = true;
    SimDevice d(f);
    const Bytes reply = Feed(d, {'A'});
    ASSERT_GT(reply.size(), 1u);
    EXPECT_EQ(reply.back(), 'B');
    // The noise must not contain a 'B', which would pass for the answer to the probe.
    for (size_t i = 0; i + 1 < reply.size(); ++i) EXPECT_NE(reply[i], 'B');
  }
}

TEST(SimDevice, NeverCrashesOnAnyBytes) {
  Faults f;
  f.echo = true;
  f.noise = true;
  SimDevice d(f);
  Bytes out;
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245u + 12345u;
    // Mostly command bytes and probes, so that every path is taken.
    const uint8_t pick = static_cast<uint8_t>(x >> 24);
    const uint8_t b = pick < 128 ? static_cast<uint8_t>("0123456789AB"[pick % 12])
                                 : static_cast<uint8_t>(x >> 16);
    d.Receive(b, out);
    if (out.size() > 100000) out.clear();
  }
  SUCCEED() << d.commands_served() << " commands served";
  // Without this, a stream that never got past the probe would pass as well.
  EXPECT_GT(d.commands_served(), 0);
}

// The real binary: memory loaded from files, saved after a reset and at exit.
TEST(SimProcess, LoadsAndSaves) {
  test::TempDir dir;
  const auto flash = test::MakeImage(FlashSize, 3);
  ASSERT_EQ(WriteHexFile(flash.data(), dir.File("in.hex"), FlashSize), HexResult::Ok);
  {
    test::SimProcess sim({"--flash", dir.File("in.hex"), "--save-flash", dir.File("out.hex"),
                          "--save-eeprom", dir.File("ee.hex"), "--link", dir.File("dev")});
    EXPECT_EQ(std::filesystem::read_symlink(dir.File("dev")).string(), sim.path());
    // The memory is saved at exit, so the program has to be stopped before the files are compared
    // below.
    EXPECT_EQ(sim.Stop(), 0);
  }
  EXPECT_EQ(test::LoadImage(dir.File("out.hex"), FlashSize), flash);
  EXPECT_EQ(test::LoadImage(dir.File("ee.hex"), EepromSize),
            std::vector<uint8_t>(EepromSize, 0xFF));
  EXPECT_FALSE(std::filesystem::exists(dir.File("dev")));

  const auto bad = test::RunProgram({test::SimProgram(), "--flash", dir.File("missing.hex")});
  EXPECT_NE(bad.status, 0);
}

}  // namespace
}  // namespace kelvo::sim
