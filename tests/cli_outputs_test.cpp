// Where kelvo-flash writes besides the device: a read-out's two files and the --log record; and
// the devices it never takes a file from.
// Each is checked before the first command, pipes and the null device take what they are
// given, a stop reaches every wait, and a record that cannot be kept is never a silent success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/sha256.h"
#include "hex/hex_file.h"
#include "production/record.h"
#include "tests/support/background.h"
#include "tests/support/files.h"
#include "tests/support/sim_process.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
using test::Background;
using test::ReadText;
using test::RunProgram;
using test::SimProcess;

const std::string kFlash = test::FlashProgram();

struct Files : test::UpdateFiles {
  Files() : UpdateFiles(51, 52) {}
};

// A pseudo-terminal's slave: a terminal that stands for another instrument's port.
class Terminal {
 public:
  Terminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      path_ = ::ptsname(master_);
    }
  }
  ~Terminal() { ::close(master_); }
  const std::string& path() const { return path_; }

 private:
  int master_;
  std::string path_;
};

std::string Sha256(const std::string& text) {
  return Sha256Hex(text);
}

TEST(CliOutputPaths, AreRefusedBeforeTheFirstCommand) {
  Files f;
  Terminal terminal;
  ASSERT_FALSE(terminal.path().empty());
  std::filesystem::create_directory(f.File("folder"));
  std::filesystem::create_symlink(f.File("eeprom.hex"), f.File("link-to-eeprom.hex"));
  const std::string flash_text = ReadText(f.File("flash.hex"));
  const std::string eeprom_text = ReadText(f.File("eeprom.hex"));
  const struct {
    const char* command;
    std::string flash, eeprom, log, says;
  } rows[] = {
      {"read", terminal.path(), f.File("e.hex"), "", "a terminal or device"},
      // Opening another instrument's port as an input would move its modem lines.
      {"write", terminal.path(), f.File("eeprom.hex"), "", "a terminal or device"},
      {"read", f.File("f.hex"), "/dev/zero", "", "a terminal or device"},
      // The messages' own stream, a pipe here.
      {"read", f.File("f.hex"), "/dev/stderr", "", "it is standard error, where the messages go"},
      {"read", f.File("f.hex"), f.File("e.hex"), f.File("f.hex"), "is the --flash file"},
      {"write", f.File("flash.hex"), f.File("eeprom.hex"), f.File("flash.hex"),
       "is the --flash file"},
      {"verify", f.File("flash.hex"), f.File("eeprom.hex"), f.File("link-to-eeprom.hex"),
       "is the --eeprom file"},
      {"write", f.File("flash.hex"), f.File("eeprom.hex"), f.File("no/such/runs.jsonl"),
       "No such file or directory"},
      {"write", f.File("flash.hex"), f.File("eeprom.hex"), f.File("folder"), "Is a directory"},
  };
  SimProcess sim({"--verbose"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.says);
    std::vector<std::string> argv = {kFlash,    row.command, "--port",   sim.path(),   "--flash",
                                     row.flash, "--eeprom",  row.eeprom, "--progress", "json"};
    if (!row.log.empty()) argv.insert(argv.end(), {"--log", row.log});
    const auto r = RunProgram(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the device was not touched"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"result\":\"refused\""), std::string::npos) << r.err;
  }
  EXPECT_EQ(sim.Log().find("probe"), std::string::npos) << "the device was touched";
  EXPECT_EQ(ReadText(f.File("flash.hex")), flash_text);
  EXPECT_EQ(ReadText(f.File("eeprom.hex")), eeprom_text);
  EXPECT_FALSE(std::filesystem::exists(f.File("f.hex")));
}

// The null device and a FIFO with a reader take a read-out; the record's digests are those of
// the bytes written, not of a second read of the path.
TEST(CliOutputPaths, NullDeviceAndFifoTakeAReadOut) {
  Files f;
  SimProcess sim({"--flash", f.File("flash.hex"), "--eeprom", f.File("eeprom.hex")});
  ASSERT_EQ(::mkfifo(f.File("fifo").c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = ReadText(f.File("fifo")); });
  const auto r = RunProgram({kFlash, "read", "--port", sim.path(), "--flash", "/dev/null",
                             "--eeprom", f.File("fifo"), "--log", f.File("runs.jsonl")});
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(received, ReadText(f.File("eeprom.hex")));
  const std::string log = ReadText(f.File("runs.jsonl"));
  const std::string flash_sha = Sha256(ReadText(f.File("flash.hex")));
  EXPECT_NE(log.find("\"sha256\":\"" + flash_sha + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"sha256\":\"" + Sha256(received) + "\""), std::string::npos) << log;

  // /dev/stdout into a pipe takes the HEX text alone: the log lines go to stderr.
  const auto piped = RunProgram({kFlash, "read", "--port", sim.path(), "--flash", "/dev/stdout",
                                 "--eeprom", f.File("e.hex"), "--progress", "none"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, ReadText(f.File("flash.hex")));
  EXPECT_NE(piped.err.find("Writing Flash file... Ok!"), std::string::npos) << piped.err;
}

// A FIFO that nobody reads, as an output or as the log, holds the run only until a stop.
TEST(CliOutputPaths, FifoWithoutReaderEndsOnAStop) {
  for (bool as_log : {false, true}) {
    SCOPED_TRACE(as_log ? "the log" : "an output");
    Files f;
    SimProcess sim;
    ASSERT_EQ(::mkfifo(f.File("fifo").c_str(), 0600), 0);
    std::vector<std::string> argv = {kFlash,     "read",
                                     "--port",   sim.path(),
                                     "--flash",  as_log ? f.File("f.hex") : f.File("fifo"),
                                     "--eeprom", f.File("e.hex")};
    if (as_log) argv.insert(argv.end(), {"--log", f.File("fifo")});
    Background run(argv);
    ASSERT_TRUE(run.WaitFor(as_log ? "Writing EEPROM file... Ok!" : "Writing Flash file..."))
        << run.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(std::chrono::seconds(5)), 130) << run.Err();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
}

// A log that cannot take the record at the end: status 4, the reason and the record on stderr.
TEST(CliLog, LostRecordIsStatusFourAndGoesToStderr) {
  Files f;
  SimProcess sim;
  const auto r = RunProgram({kFlash, "write", "--port", sim.path(), "--flash", f.File("flash.hex"),
                             "--eeprom", f.File("eeprom.hex"), "--log", "/dev/full"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("cannot append to the log /dev/full: No space left on device"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"result\":\"ok\""), std::string::npos) << r.err;
}

// Names from outside reach a person with their control characters escaped, and every JSON
// record stays valid JSON whatever bytes a file name holds.
TEST(CliLog, StrangeFileNamesStayPrintableAndValidJson) {
  Files f;
  SimProcess sim;
  const std::string odd = f.File("bad\xff\x1b[2Jname.hex");
  const auto r = RunProgram({kFlash, "read", "--port", sim.path(), "--flash", odd, "--eeprom",
                             f.File("e.hex"), "--log", f.File("runs.jsonl"), "--progress", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = ReadText(f.File("runs.jsonl"));
  EXPECT_NE(log.find("bad\\ufffd\\u001b[2Jname.hex"), std::string::npos) << log;
  EXPECT_EQ(log.find('\xff'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);

  const auto refused = RunProgram({kFlash, "write", "--port", sim.path(), "--flash",
                                   odd + ".missing", "--eeprom", f.File("eeprom.hex")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("bad\\xFF\\x1B[2Jname.hex"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos);

  // A value an option refuses is quoted escaped, given on the command line, in a station file,
  // or as an option's name.
  test::WriteText(f.File("odd.toml"), "progress = \"\\u001b[2J\"\n");
  const std::vector<std::vector<std::string>> odd_words = {
      {kFlash, "write", "--port", sim.path(), "--progress", "\x1b[2J"},
      {kFlash, "write", "--port", sim.path(), "--config", f.File("odd.toml")},
      {kFlash, "write", "--\x1b[2J"},
  };
  for (const auto& words : odd_words) {
    SCOPED_TRACE(words.back());
    const auto r = RunProgram(words);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("\\x1B[2J"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kelvo
