/*
 * Runs the command-line program as a process of its own and checks it from outside: exit status,
 * stdout, stderr and the files it leaves behind. The device commands reach a simulator process
 * through the port path it offers, while inspect and bin2hex need no device. Generated HEX files,
 * one of them with a broken check sum, are the shared input. The statuses seen here are 0 for
 * success, 1 for a failed or refused run, 2 for a wrong command line and 3 for an update forced
 * through with a doubtful file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "hex/hex_file.h"
#include "tests/support/files.h"
#include "tests/support/line_settings.h"
#include "tests/support/records.h"
#include "tests/support/sim_process.h"

namespace kelvo {
namespace {

using test::RunProgram;
using test::SimProcess;
using test::TempDir;

const std::string kFlash = test::FlashProgram();

struct Files : test::UpdateFiles {
  Files() : UpdateFiles(21, 22) {
    std::string bad = test::ReadText(File("eeprom.hex"));
    // The first line end closes record one. Counted from it, +1 is the colon, +2 the count, +4 the
    // address and +8 the type, so +10 is the first data digit. The check sum at the record's end
    // stays as it was and no longer fits.
    bad[bad.find('\n') + 10] ^= 1;  // a data digit of the second record: check sum
    test::WriteText(File("bad.hex"), bad);
  }
};

TEST(CliInspect, PrintsResultSizeAndCrc) {
  Files f;
  auto r = RunProgram(
      {kFlash, "inspect", f.File("eeprom.hex"), "--capacity", "4096", "--bin", f.File("e.bin")});
  EXPECT_EQ(r.status, 0);
  // Cut before the digests, which depend on the generated image. The four lines are compared whole
  // further down, with fixed bytes.
  EXPECT_EQ(r.out.substr(0, r.out.find("crc32")), "result: Ok (0)\nsize: 4096\n");
  EXPECT_EQ(test::ReadText(f.File("e.bin")), std::string(f.eeprom.begin(), f.eeprom.end()));

  // Three bytes in a capacity of 16 tell the two digests apart: the CRC covers the filled image of
  // 16 bytes, the SHA-256 the text of the file.
  test::WriteText(f.File("three.hex"), ":0300000012345661\n:00000001FF");
  r = RunProgram({kFlash, "inspect", f.File("three.hex"), "--capacity", "16"});
  // zlib's CRC-32 of 12 34 56 and thirteen FF bytes; the SHA-256 of the file's own bytes, as a
  // station file's pin takes it (sha256sum's).
  EXPECT_EQ(r.out,
            "result: Ok (0)\nsize: 3\ncrc32: e98ca172\n"
            "sha256: 021ca23ca91f113fc04c4c27f3f54204b9c73434d762f0c75a9ee8f8aaaee548\n");

  // A failed load still prints its result, but with status 1, and the size shown is the capacity
  // passed in, not a count of bytes loaded.
  r = RunProgram({kFlash, "inspect", f.File("bad.hex"), "--capacity", "4096"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, r.out.find("crc32")), "result: CheckSum (8)\nsize: 4096\n");

  // A missing argument and an unknown command are mistakes in the command line, so they give 2 and
  // stay distinct from a file that was read and found bad.
  r = RunProgram({kFlash, "inspect"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("FILE"), std::string::npos) << r.err;
  EXPECT_EQ(RunProgram({kFlash, "frobnicate"}).status, 2);
}

TEST(CliBin2Hex, WritesAFileThatLoadsBack) {
  Files f;
  test::WriteText(f.File("in.bin"), std::string(f.flash.begin(), f.flash.end()));
  auto r = RunProgram({kFlash, "bin2hex", f.File("in.bin"), f.File("out.hex")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "result: Ok (0)\n");
  // An exact length, so that a change of record length or line ends in the writer shows here.
  EXPECT_EQ(test::ReadText(f.File("out.hex")).size(), 622667u);
  // The parent directory does not exist, so the output cannot be created although the input is
  // fine.
  r = RunProgram({kFlash, "bin2hex", f.File("in.bin"), f.File("no/such/dir/out.hex")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "result: CreateError (2)\n");
}

TEST(CliDevice, UpdateAndReadOut) {
  Files f;
  SimProcess sim;
  // The read-out below is compared with the whole EEPROM image, hence --all-eeprom here.
  auto r = RunProgram({kFlash, "write", "--port", sim.path(), "--flash", f.File("flash.hex"),
                       "--eeprom", f.File("eeprom.hex"), "--all-eeprom"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The two blanks before OK! come from two pieces of text: the controller logs "Connecting... "
  // and later " OK!". Its CR LF arrives on stdout as a plain line end.
  EXPECT_EQ(r.out,
            sim.path() +
                ": Connecting...  OK!\nReading Flash File... Ok!\nWriting Flash... Ok!\nVerifying "
                "Flash... Ok!\n"
                "Reading EEPROM file... Ok!\nWriting EEPROM... Ok!\nVerifying EEPROM... Ok!\n"
                "Resetting the Instrument... Ok!\n");

  r = RunProgram({kFlash, "read", "--port", sim.path(), "--flash", f.File("back.hex"), "--eeprom",
                  f.File("back-ee.hex"), "--progress", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::LoadImage(f.File("back.hex"), FlashSize), f.flash);
  EXPECT_EQ(test::LoadImage(f.File("back-ee.hex"), EepromSize), f.eeprom);
  // Port and phase are matched as one string, so the records must name the port first and the
  // phase right after it.
  const std::string port = "{\"port\":\"" + sim.path() + "\",";
  EXPECT_NE(r.err.find(port + "\"phase\":\"Reading Flash\",\"position\":100,\"elapsed\":"),
            std::string::npos);
  EXPECT_NE(r.err.find(port + "\"phase\":\"Reading EEPROM\",\"position\":99,"), std::string::npos);
  // A record only when the position moves: as many as there are positions, not commands.
  EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2 * 101 + 3) << r.err;
}

TEST(CliDevice, RefusesDoubtfulFilesUnlessForced) {
  Files f;
  SimProcess sim({"--verbose"});
  auto r = RunProgram({kFlash, "write", "--port", sim.path(), "--flash", f.File("flash.hex"),
                       "--eeprom", f.File("bad.hex")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(f.File("bad.hex") + ":2: Warning: check sum!"), std::string::npos) << r.err;
  // The files are checked before the port is used: even a probe in the simulator's log would mean
  // that a refused run had reached the device.
  EXPECT_EQ(sim.Log().find("probe"), std::string::npos) << "the device was touched";

  r = RunProgram({kFlash, "write", "--port", sim.path(), "--flash", f.File("flash.hex"), "--eeprom",
                  f.File("bad.hex"), "--force"});
  // The forced run goes through to the reset, yet ends with 3, so that a script can tell it from a
  // clean update with 0 and from a failure with 1.
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Reading EEPROM file... Warning: check sum!\n"), std::string::npos);
  EXPECT_NE(r.out.find("Resetting the Instrument... Ok!\n"), std::string::npos);
}

TEST(CliDevice, FailuresAndTheirStatuses) {
  Files f;
  // The three runs of this test share one log file. Each adds a record, and the checks at the end
  // rely on that order.
  auto r =
      RunProgram({kFlash, "write", "--port", "/dev/kelvo-missing", "--flash", f.File("flash.hex"),
                  "--eeprom", f.File("eeprom.hex"), "--log", f.File("runs.jsonl")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "/dev/kelvo-missing: Can't open specified port!\n");
  EXPECT_NE(r.err.find("no such device"), std::string::npos) << r.err;

  SimProcess sim({"--fail-at", "3"});
  r = RunProgram({kFlash, "write", "--port", sim.path(), "--flash", f.File("flash.hex"), "--eeprom",
                  f.File("eeprom.hex"), "--log", f.File("runs.jsonl")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Writing Flash... Failed!\n"), std::string::npos);

  // A boot delay of 60 s is far beyond the wait of 0.5 s, so the program has to give up by itself.
  // The limit of 5 s leaves room for a slow machine and still catches a wait that ignores
  // --wait-s.
  SimProcess silent({"--boot-delay", "60000"});
  const auto start = std::chrono::steady_clock::now();
  r = RunProgram({kFlash, "read", "--port", silent.path(), "--flash", f.File("x.hex"), "--eeprom",
                  f.File("y.hex"), "--wait-s", "0.5", "--log", f.File("runs.jsonl")});
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.out, silent.path() + ": Connecting... no answer within 0.5 s\n");
  EXPECT_NE(r.err.find("no answer"), std::string::npos);

  // The port that did not open, and the bootloader that did not answer: the wait is a phase
  // of its own, the first, and names the run's end when nothing answered.
  const auto records = test::Records(test::ReadText(f.File("runs.jsonl")));
  // ASSERT, because the lines below index the records and must not run with fewer than three.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["phase"], "connecting");
  EXPECT_EQ(records[0]["phases"][0]["phase"], "waiting");
  EXPECT_EQ(records[0]["phases"][0]["result"], "failed");
  EXPECT_EQ(records[1]["phase"], "writing_flash") << records[1];
  // The second run failed only while writing, so its waiting phase must have ended well.
  EXPECT_EQ(records[1]["phases"][0]["result"], "ok") << "the bootloader answered";
  EXPECT_EQ(records[2]["phase"], "waiting");
  EXPECT_EQ(records[2]["phases"].size(), 1u);
  EXPECT_EQ(records[2]["phases"][0]["result"], "failed");
  EXPECT_GE(records[2]["phases"][0]["seconds"].get<double>(), 0.5);
  EXPECT_EQ(test::SchemaErrors(f.File("runs.jsonl")), "");
}

// An adapter that holds the replies (its latency timer) is measured beyond the line's own time
// and said once, with how to mend it; the record keeps the median. Paced, as a real line; the
// device falls silent after 29 pages, so that the run is short.
TEST(CliDevice, RepliesHeldByTheAdapterAreMeasuredAndSaid) {
  Files f;
  struct Case {
    int hold_ms;
    bool said;
  };
  for (const Case c : {Case{20, true}, Case{0, false}}) {
    SCOPED_TRACE(c.hold_ms);
    // Both cases end by the same silence at command 30 and so with status 1; only the hold time
    // differs, and with it the warning.
    SimProcess sim({"--pace", "--silent-at", "30", "--hold-ms", std::to_string(c.hold_ms)});
    const auto r = RunProgram({kFlash, "read", "-p", sim.path(), "--flash", f.File("x.hex"),
                               "--eeprom", f.File("y.hex"), "--timeout-ms", "300", "--progress",
                               "none", "--log", f.File("held.jsonl")});
    EXPECT_EQ(r.status, 1);
    // Comparing two booleans checks both directions: the hint must appear with 20 ms held and must
    // be absent with 0.
    EXPECT_EQ(r.err.find("replies come") != std::string::npos, c.said) << r.err;
    EXPECT_EQ(r.err.find("Latency Timer") != std::string::npos, c.said) << r.err;
    const auto records = test::Records(test::ReadText(f.File("held.jsonl")));
    ASSERT_FALSE(records.empty());
    // Both cases append to held.jsonl, so the last record is the one of this run.
    const double reply_ms = records.back()["reply_ms"].get<double>();
    if (c.said) {
      // The bounds around 20 ms are wide because timers and scheduling shift the measured value.
      EXPECT_GT(reply_ms, 15) << "20 ms held";
      EXPECT_LT(reply_ms, 60);
    } else {
      EXPECT_LT(reply_ms, 2);
    }
  }
  EXPECT_EQ(test::SchemaErrors(f.File("held.jsonl")), "");
}

}  // namespace
}  // namespace kelvo
