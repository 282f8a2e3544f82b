/*
 * Runs whole update and readout jobs against a simulator in its own process and checks what the
 * user, the files and the device end up with. Bench writes the input files and the simulator's
 * arguments, and RunJob connects a Session's controller, starts the job and ticks until it is
 * over. The RecordingHost supplies the paths and options and collects log, progress and reasons,
 * which the tests compare with exact values. The memory the simulator saves is loaded after
 * Stop(), so a test must stop it before looking at the saved files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "hex/hex_file.h"
#include "jobs/jobs.h"
#include "jobs/session.h"
#include "tests/support/fakes.h"
#include "tests/support/files.h"
#include "tests/support/sim_process.h"
#include "tests/support/ticking.h"

namespace kelvo {
namespace {

using test::RecordingHost;
using test::SimProcess;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

// The full log of a good update. Other expectations are cut from it, so its layout matters:
// FileProblems replaces the first line, and the reset_refused row drops the last 6 characters, "
// Ok!\r\n". It must stay above kFaults, which uses it during static initialisation.
const std::string kUpdateLog =
    "Reading Flash File... Ok!\r\n"
    "Writing Flash... Ok!\r\n"
    "Verifying Flash... Ok!\r\n"
    "Reading EEPROM file... Ok!\r\n"
    "Writing EEPROM... Ok!\r\n"
    "Verifying EEPROM... Ok!\r\n"
    "Resetting the Instrument... Ok!\r\n";

// Files for an update and the simulator's starting memory, in one folder.
struct Bench {
  TempDir dir;
  Bytes flash = test::MakeImage(FlashSize, 11);
  Bytes eeprom = test::MakeImage(EepromSize, 12);
  // Differs from eeprom, so that a partial update shows which bytes came from the file and which
  // the device kept.
  Bytes device_eeprom = test::MakeImage(EepromSize, 13);

  // Members are initialised in the order they are declared, so the folder and the images exist
  // before this body writes them out.
  Bench() {
    WriteHexFile(flash.data(), File("flash.hex"), FlashSize);
    WriteHexFile(eeprom.data(), File("eeprom.hex"), EepromSize);
    WriteHexFile(device_eeprom.data(), File("device-eeprom.hex"), EepromSize);
  }
  std::string File(const std::string& name) const { return dir.File(name); }
  // A host for an update with the two files of this bench.
  RecordingHost UpdateHost() const {
    // write_to_mcu keeps its default, which selects an update; a readout has to set it to false.
    RecordingHost host;
    host.flash_path = File("flash.hex");
    host.eeprom_path = File("eeprom.hex");
    return host;
  }
  // A simulator that starts with device-eeprom.hex and saves its memory to saved-*.hex.
  std::vector<std::string> SimArgs(std::vector<std::string> extra = {}) const {
    // --verbose is needed by CommandsServed, which counts marks in the simulator's log. No --flash
    // is given, so the flash starts as all 0xFF, which the readout rows of DeviceFaults rely on.
    std::vector<std::string> a = {"--verbose",
                                  "--eeprom",
                                  File("device-eeprom.hex"),
                                  "--save-flash",
                                  File("saved-flash.hex"),
                                  "--save-eeprom",
                                  File("saved-eeprom.hex")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

// Connects through the controller and runs one job on the job thread, as the front ends do.
// Returns the log of the job alone.
std::string RunJob(const std::string& device, RecordingHost& host,
                   int silence_ms = kDefaultSilenceMs) {
  test::RecordingLog controller_log;
  Session session(host, controller_log, silence_ms);
  Controller& c = session.controller();
  // The checks here are EXPECT, since gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(c.OnConnect(device));
  EXPECT_TRUE(test::TickUntil(c, [&] { return c.state() == ConnState::Connected; }));
  // Drops what connecting logged, so the returned text starts with the job's first phase.
  host.log.clear();
  c.OnGo();
  // The job must be running as soon as OnGo returns. Otherwise the wait below, which ends on
  // Connected, would see the state from before the job and stop at once.
  EXPECT_EQ(c.state(), ConnState::JobRunning);
  // A failed job returns to Connected too, so this wait serves good and bad runs alike; the log
  // tells them apart.
  EXPECT_TRUE(test::TickUntil(
      c, [&] { return c.state() == ConnState::Connected; }, std::chrono::seconds(60)));
  c.ClosePort();
  return host.log;
}

int CommandsServed(const SimProcess& sim) {
  const std::string log = sim.Log();
  // The simulator's log has one '#' for each command served. A full partial update gives 512 page
  // writes + 512 page reads + 4 EEPROM commands + 1 reset = 1029.
  return static_cast<int>(std::count(log.begin(), log.end(), '#'));
}

// The numbers in host.reads agree with the length of the job's log at that moment: 27 + 22 + 24
// characters for the three flash lines and 22 for "Reading EEPROM file..." make 95, and " Ok!\r\n"
// makes 101.
TEST(UpdateJob, PartialEepromUpdate) {
  Bench b;
  SimProcess sim(b.SimArgs());
  RecordingHost host = b.UpdateHost();
  EXPECT_EQ(RunJob(sim.path(), host), kUpdateLog);
  sim.Stop();

  EXPECT_EQ(test::LoadImage(b.File("saved-flash.hex"), FlashSize), b.flash);
  Bytes expected = b.device_eeprom;
  // Without rewrite_all just two fields come from the file, bytes 6-7 and 14-16; the rest must
  // keep the device's own values. Two fields written and read back make the 4 EEPROM steps below.
  for (uint32_t a : {6u, 7u, 14u, 15u, 16u}) expected[a] = b.eeprom[a];
  EXPECT_EQ(test::LoadImage(b.File("saved-eeprom.hex"), EepromSize), expected);

  // Flash: 0..100 twice; EEPROM fields: 50, 100 twice; then 0 before the reset.
  ASSERT_EQ(host.progress.size(), 512u + 512u + 4u + 1u);
  // The values agree with page * 100 / 511 rounded down: page 51 gives 9.98, so 9, and page 511
  // gives 100. Verifying starts again from 0.
  EXPECT_EQ(host.progress[0], 0);
  EXPECT_EQ(host.progress[51], 9);
  EXPECT_EQ(host.progress[511], 100);
  EXPECT_EQ(host.progress[1023], 100);
  EXPECT_EQ(Bytes(host.progress.end() - 5, host.progress.end()), (Bytes{50, 100, 50, 100, 0}));
  // Each input is read when its phase needs it.
  EXPECT_EQ(host.reads,
            (std::vector<std::string>{"mode", "flash@0", "eeprom@95", "all-eeprom@101"}));
}

TEST(UpdateJob, WholeEepromUpdate) {
  Bench b;
  SimProcess sim(b.SimArgs());
  RecordingHost host = b.UpdateHost();
  host.rewrite_all = true;
  EXPECT_EQ(RunJob(sim.path(), host), kUpdateLog);
  sim.Stop();
  EXPECT_EQ(test::LoadImage(b.File("saved-eeprom.hex"), EepromSize), b.eeprom);
  // Skips the 1024 flash steps and the final 0. The 4096 bytes go in blocks of 32, so there are
  // 128 writes and 128 reads.
  const std::vector<int> eeprom_steps(host.progress.begin() + 1024, host.progress.end() - 1);
  ASSERT_EQ(eeprom_steps.size(), 256u);
  // Whole-EEPROM progress stops at 99, not 100: the last block gives 127 * 100 / 128 = 99.2,
  // rounded down.
  EXPECT_EQ(eeprom_steps[127], 99);
  EXPECT_EQ(eeprom_steps[255], 99);
  EXPECT_EQ(host.progress.back(), 0);
}

TEST(ReadoutJob, SavesBothMemories) {
  Bench b;
  SimProcess sim({"--flash", b.File("flash.hex"), "--eeprom", b.File("eeprom.hex")});
  RecordingHost host;
  host.write_to_mcu = false;
  host.flash_path = b.File("out-flash.hex");
  host.eeprom_path = b.File("out-eeprom.hex");
  EXPECT_EQ(RunJob(sim.path(), host),
            "Reading Flash... Ok!\r\nWriting Flash file... Ok!\r\nReading EEPROM... Ok!\r\n"
            "Writing EEPROM file... Ok!\r\n");
  // A full 32-byte record takes 76 characters with its line end. Flash has 8192 of them, 4 address
  // records of 16 and an end record of 11: 622592 + 64 + 11 = 622667. The EEPROM file has 128
  // records and no address record: 9728 + 11 = 9739.
  EXPECT_EQ(test::ReadText(host.flash_path).size(), 622667u);
  EXPECT_EQ(test::ReadText(host.eeprom_path).size(), 9739u);
  EXPECT_EQ(test::LoadImage(host.flash_path, FlashSize), b.flash);
  EXPECT_EQ(test::LoadImage(host.eeprom_path, EepromSize), b.eeprom);
  EXPECT_EQ(host.progress[511], 100);
  // One extra 0 lies between the two memories, so the 128 EEPROM steps are entries 513 to 640.
  EXPECT_EQ(host.progress[512], 0);
  EXPECT_EQ(host.progress[512 + 128], 99);
  EXPECT_EQ(host.progress.back(), 0);
}

TEST(UpdateJob, FileProblems) {
  Bench b;
  // A checksum error in the second data record: the job goes on with the first record's bytes.
  std::string text = test::ReadText(b.File("flash.hex"));
  // The file's first line is an address record, so the second data record is the third line, found
  // after the second line end.
  const size_t second_data = text.find('\n', text.find('\n') + 1) + 1;
  // Position 9 is the first data digit, after the colon, 2 digits of count, 4 of address and 2 of
  // type. Changing one digit always changes the sum, while the record stays well formed.
  char& digit = text[second_data + 9];
  digit = digit == '0' ? '1' : '0';
  test::WriteText(b.File("bad.hex"), text);

  const std::string after_flash =
      "Reading Flash File... Ok!\r\nWriting Flash... Ok!\r\nVerifying Flash... Ok!\r\n";
  const struct {
    const char* flash;
    const char* eeprom;
    std::string log;
    int commands;  // served by the device
  } cases[] = {
      {"missing.hex", "eeprom.hex", "Reading Flash File... Error: opening file!\r\n", 0},
      // The job goes on with the bytes before the bad record.
      {"bad.hex", "eeprom.hex",
       "Reading Flash File... Warning: check sum!\r\n" +
           kUpdateLog.substr(std::string("Reading Flash File... Ok!\r\n").size()),
       1024 + 4 + 1},
      // No EEPROM command and no reset.
      {"flash.hex", "missing.hex", after_flash + "Reading EEPROM file... Error: opening file!\r\n",
       1024},
  };
  for (const auto& c : cases) {
    SimProcess sim(b.SimArgs());
    RecordingHost host;
    host.flash_path = b.File(c.flash);
    host.eeprom_path = b.File(c.eeprom);
    EXPECT_EQ(RunJob(sim.path(), host), c.log) << c.flash << " " << c.eeprom;
    EXPECT_EQ(CommandsServed(sim), c.commands) << c.flash << " " << c.eeprom;
    sim.Stop();
    if (std::string(c.flash) == "bad.hex") {
      // The device holds the first record's bytes and nothing beyond.
      Bytes expected(FlashSize, 0xFF);
      // One data record holds 32 bytes, so loading stops there and the rest of the image is 0xFF.
      std::copy(b.flash.begin(), b.flash.begin() + 32, expected.begin());
      EXPECT_EQ(test::LoadImage(b.File("saved-flash.hex"), FlashSize), expected);
    }
  }
}

// A file that loads no data at all would erase the device and verify as Ok: it is never sent.
TEST(UpdateJob, FileWithoutDataIsNeverSent) {
  Bench b;
  test::WriteText(b.File("empty.hex"), "");
  test::WriteText(b.File("page.hex"), "<html><body>404 Not Found</body></html>\n");
  test::WriteText(b.File("end-only.hex"), ":00000001FF\n");
  // Files whose lines all fail: the reader's warning stays, and the job ends all the same.
  test::WriteText(b.File("bad-sum.hex"), ":0300000012345662\n:00000001FF\n");
  // Both records have valid checksums, but the first sets the base to 0x0010 << 16 = 0x100000,
  // past the end of the 0x40000-byte flash, so the byte has nowhere to go.
  test::WriteText(b.File("beyond.hex"), ":020000040010EA\n:0100000042BD\n:00000001FF\n");
  test::WriteText(b.File("one-long-line.hex"), std::string(4000, 'x'));
  const struct {
    const char* name;
    const char* log;
  } cases[] = {
      {"empty.hex", "Reading Flash File... Error: the file holds no data!\r\n"},
      {"page.hex", "Reading Flash File... Error: the file holds no data!\r\n"},
      {"bad-sum.hex",
       "Reading Flash File... Warning: check sum!\r\nError: the file holds no data!\r\n"},
      {"beyond.hex",
       "Reading Flash File... Warning: small buffer!\r\nError: the file holds no data!\r\n"},
      {"one-long-line.hex",
       "Reading Flash File... Warning: long line!\r\nError: the file holds no data!\r\n"},
  };
  for (const auto& c : cases) {
    const char* name = c.name;
    SimProcess sim(b.SimArgs());
    RecordingHost host;
    host.flash_path = b.File(name);
    host.eeprom_path = b.File("eeprom.hex");
    EXPECT_EQ(RunJob(sim.path(), host), c.log);
    EXPECT_EQ(CommandsServed(sim), 0) << name;
    ASSERT_EQ(host.reasons.size(), 1u);
    EXPECT_NE(host.reasons[0].find(name), std::string::npos);
  }
  // The EEPROM file is read after the flash phases, so here the flash is already written and
  // verified (512 + 512 commands) when the job ends.
  SimProcess sim(b.SimArgs());
  RecordingHost host;
  host.flash_path = b.File("flash.hex");
  host.eeprom_path = b.File("end-only.hex");
  EXPECT_EQ(RunJob(sim.path(), host),
            "Reading Flash File... Ok!\r\nWriting Flash... Ok!\r\nVerifying Flash... Ok!\r\n"
            "Reading EEPROM file... Error: the file holds no data!\r\n");
  EXPECT_EQ(CommandsServed(sim), 1024) << "no EEPROM command and no reset";
}

TEST(UpdateJob, LongPathIsUsedWhole) {
  Bench b;
  std::string folder = b.dir.path();
  while (folder.size() < 300) folder += "/a-rather-long-folder-name";
  // The path is long as a whole, while each added folder name stays far below the usual 255-byte
  // limit for one name.
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/flash.hex";
  std::filesystem::copy_file(b.File("flash.hex"), path);
  SimProcess sim(b.SimArgs());
  RecordingHost host;
  host.flash_path = path;
  host.eeprom_path = b.File("eeprom.hex");
  EXPECT_EQ(RunJob(sim.path(), host), kUpdateLog);
}

struct DeviceFault {
  const char* name;
  std::vector<std::string> sim_flags;
  bool write_to_mcu;
  std::string log;
  int last_progress;
  std::string reason;  // how the job's explanation begins
};

class DeviceFaults : public testing::TestWithParam<DeviceFault> {};

// The 500 ms silence limit keeps the silent_device row short and is the figure its reason quotes.
TEST_P(DeviceFaults, EndTheJobWithFailed) {
  const DeviceFault& f = GetParam();
  Bench b;
  SimProcess sim(b.SimArgs(f.sim_flags));
  RecordingHost host;
  host.write_to_mcu = f.write_to_mcu;
  host.flash_path = b.File(f.write_to_mcu ? "flash.hex" : "out-flash.hex");
  host.eeprom_path = b.File(f.write_to_mcu ? "eeprom.hex" : "out-eeprom.hex");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunJob(sim.path(), host, 500), f.log);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(host.progress.empty());
  EXPECT_EQ(host.progress.back(), f.last_progress);
  ASSERT_EQ(host.reasons.size(), 1u);
  // Compares the beginning alone, because the flipped_flash_byte row leaves out the byte values,
  // which depend on the image.
  EXPECT_EQ(host.reasons[0].substr(0, f.reason.size()), f.reason);
  // A readout that fails in the EEPROM phase must leave the flash file it has already finished.
  if (!f.write_to_mcu && f.log.find("Writing Flash file... Ok!") != std::string::npos) {
    EXPECT_EQ(test::LoadImage(host.flash_path, FlashSize), Bytes(FlashSize, 0xFF))
        << "flash file kept";
  }
}

// The simulator counts commands from 1 and pages count from 0, so --fail-at 11 hits page 10. In an
// update, command 600 is the 88th page read after 512 writes, page 87, and the last progress is
// that of page 86: 8600 / 511 = 16. Command 1029 is the reset, and 513 in a readout is the first
// EEPROM read.
const DeviceFault kFaults[] = {
    {"wrong_reply_at_page_10",
     {"--fail-at", "11"},
     true,
     "Reading Flash File... Ok!\r\nWriting Flash... Failed!\r\n",
     1,
     "write flash page 10 (0x01400): wrong reply byte 0x30, expected 0x31 ('1')"},
    {"flipped_flash_byte",
     {"--flip-flash", "1000"},
     true,
     "Reading Flash File... Ok!\r\nWriting Flash... Ok!\r\nVerifying Flash... Failed!\r\n",
     100,
     "verify: first difference at 0x003E8 (device 0x"},
    {"silent_device",
     {"--silent-at", "600"},
     true,
     "Reading Flash File... Ok!\r\nWriting Flash... Ok!\r\nVerifying Flash... Failed!\r\n",
     16,
     "read flash page 87 (0x0AE00): no reply within 500 ms"},
    {"reset_refused",
     {"--fail-at", "1029"},
     true,
     kUpdateLog.substr(0, kUpdateLog.size() - 6) + " Failed!\r\n",
     0,
     "reset: wrong reply byte 0x38, expected 0x39 ('9')"},
    {"readout_page_300",
     {"--fail-at", "301"},
     false,
     "Reading Flash... Failed!\r\n",
     58,
     "read flash page 300 (0x25800): wrong reply byte 0x32, expected 0x33 ('3')"},
    {"readout_eeprom_after_flash",
     {"--fail-at", "513"},
     false,
     "Reading Flash... Ok!\r\nWriting Flash file... Ok!\r\nReading EEPROM... Failed!\r\n",
     0,
     "read EEPROM 0x000, 32 bytes: wrong reply byte 0x36, expected 0x37 ('7')"},
};
// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DeviceFaults, testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo
