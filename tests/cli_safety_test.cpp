// kelvo-flash under the ways a run really ends: signals, a closed stdout, a device that goes
// away or falls silent, pipes and FIFOs as inputs, and outputs that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "hex/hex_file.h"
#include "tests/support/background.h"
#include "tests/support/files.h"
#include "tests/support/line_settings.h"
#include "tests/support/sim_process.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
using test::Background;
using test::ReadText;
using test::RunProgram;
using test::SimProcess;
using test::TempDir;

const std::string kFlash = test::FlashProgram();
const std::string kSim = test::SimProgram();

struct Files : test::UpdateFiles {
  Files() : UpdateFiles(31, 32) {}
  std::vector<std::string> Write(const std::string& port) const {
    return {kFlash,    "write",           "--port",   port,
            "--flash", File("flash.hex"), "--eeprom", File("eeprom.hex")};
  }
};

// What another program finds after a run: our settings put back, no lock, no exclusive flag.
void ExpectPortReleased(const std::string& device) {
  EXPECT_EQ(test::LineSpeed(device), static_cast<speed_t>(B9600)) << "settings not put back";
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  int exclusive = 0;
  EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "exclusive-use flag left set";
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "lock left held";
  ::close(fd);
}

// Every signal that can end a run ends the job at the next command, like Ctrl-C, with the
// port put back and the status 128 + the signal.
class StopSignals : public testing::TestWithParam<int> {};

TEST_P(StopSignals, EndTheJobAtACommandAndPutThePortBack) {
  const int signal_number = GetParam();
  Files f;
  SimProcess sim({"--pace"});  // a whole update takes about 46 s
  test::SetOtherProgramsSettings(sim.path());
  Background run(f.Write(sim.path()));
  ASSERT_TRUE(run.WaitFor("Writing Flash...")) << run.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  run.Signal(signal_number);
  EXPECT_EQ(run.Wait(), 128 + signal_number) << run.Err();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(run.Out(), sim.path() +
                           ": Connecting...  OK!\nReading Flash File... Ok!\nWriting "
                           "Flash...Stopped!\n");
  ExpectPortReleased(sim.path());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A reader of stdout that goes away (kelvo-flash write ... | head) ends the run as SIGPIPE.
TEST(CliStop, ClosedStdoutEndsTheRunCleanly) {
  Files f;
  SimProcess sim;
  test::SetOtherProgramsSettings(sim.path());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    const auto argv = f.Write(sim.path());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  char first[16];
  ASSERT_GT(::read(p[0], first, sizeof first), 0);
  ::close(p[0]);  // like head: the first bytes, then gone
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGPIPE);
  ExpectPortReleased(sim.path());
}

// A file-size limit hit while saving: the save fails, no temporary file stays behind, and the
// run fails (the signal itself is ignored: the failed write says it all).
TEST(CliStop, FileSizeLimitLeavesNoTemporaryFile) {
  Files f;
  SimProcess sim;
  TempDir out;
  Background run({kFlash, "read", "--port", sim.path(), "--flash", out.File("f.hex"), "--eeprom",
                  out.File("e.hex")},
                 [] {
                   rlimit small{100 * 1024, 100 * 1024};
                   ::setrlimit(RLIMIT_FSIZE, &small);
                 });
  EXPECT_EQ(run.Wait(), 1) << run.Err();
  EXPECT_NE(run.Out().find("Writing Flash file... Error: writing file!\n"), std::string::npos)
      << run.Out();
  EXPECT_TRUE(std::filesystem::is_empty(out.path())) << "a file was left behind";
}

// Ctrl-C on a silent device ends the run at once, not after the silence bound.
TEST(CliStop, InterruptWakesAWaitForASilentDevice) {
  Files f;
  SimProcess sim({"--silent-at", "5"});
  auto argv = f.Write(sim.path());
  argv.insert(argv.end(), {"--timeout-ms", "600000"});
  Background run(argv);
  ASSERT_TRUE(run.WaitFor("Writing Flash...")) << run.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 130);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(run.Out().find("Writing Flash...Stopped!\n"), std::string::npos) << run.Out();
}

// An adapter unplugged (here: the simulator gone) is seen at once, in the probe and in a job.
TEST(CliHangUp, DuringTheProbeAndDuringAJob) {
  Files f;
  for (bool in_job : {false, true}) {
    SCOPED_TRACE(in_job ? "in a job" : "in the probe");
    auto sim =
        std::make_unique<SimProcess>(in_job ? std::vector<std::string>{"--pace"}
                                            : std::vector<std::string>{"--boot-delay", "600000"});
    Background run(f.Write(sim->path()));
    ASSERT_TRUE(run.WaitFor(in_job ? "Writing Flash..." : "Connecting..."));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    sim.reset();
    EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_NE(run.Err().find("device disconnected"), std::string::npos) << run.Err();
  }
}

// The file that was checked is the file that is sent: a pipe is read once, and a FIFO that no
// one writes never holds up a stop.
TEST(CliInputs, PipeIsReadOnceAndFifoWaitsStoppably) {
  Files f;
  SimProcess sim({"--save-flash", f.File("device.hex")});
  const auto r =
      RunProgram({"/bin/bash", "-c",
                  kFlash + " write --port " + sim.path() + " --flash <(cat " + f.File("flash.hex") +
                      ") --eeprom <(cat " + f.File("eeprom.hex") + ")"});
  EXPECT_EQ(r.status, 0) << r.err;
  sim.Stop();
  EXPECT_EQ(test::LoadImage(f.File("device.hex"), FlashSize), f.flash);

  SimProcess untouched({"--verbose"});
  ASSERT_EQ(::mkfifo(f.File("fifo").c_str(), 0600), 0);
  Background run({kFlash, "write", "--port", untouched.path(), "--flash", f.File("fifo"),
                  "--eeprom", f.File("eeprom.hex")});
  // A writer can open the FIFO once kelvo-flash reads it (its stop handlers are in place by
  // then); the writer then writes nothing.
  int writer = -1;
  for (int i = 0; i < 500 && writer < 0; ++i) {
    writer = ::open(f.File("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer, 0) << "kelvo-flash never opened the FIFO";
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(std::chrono::seconds(5)), 130);
  ::close(writer);
  EXPECT_EQ(untouched.Log().find("probe"), std::string::npos) << "the device was touched";
}

struct InputCase {
  const char* name;
  std::string text;
  bool force;
  int status;
  std::string says;
  bool as_eeprom = false;  // the text is the EEPROM file (else the flash file)
};

class DoubtfulInputs : public testing::TestWithParam<InputCase> {};

TEST_P(DoubtfulInputs, AreRefusedBeforeTheDeviceIsTouched) {
  const InputCase& c = GetParam();
  Files f;
  test::WriteText(f.File("input.hex"), c.text);
  SimProcess sim({"--verbose"});
  std::vector<std::string> argv = {kFlash,     "write",
                                   "--port",   sim.path(),
                                   "--flash",  f.File(c.as_eeprom ? "flash.hex" : "input.hex"),
                                   "--eeprom", f.File(c.as_eeprom ? "input.hex" : "eeprom.hex")};
  if (c.force) argv.push_back("--force");
  const auto r = RunProgram(argv);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(f.File("input.hex") + c.says), std::string::npos) << r.err;
  if (c.status == 1) {
    EXPECT_EQ(sim.Log().find("probe"), std::string::npos) << "the device was touched";
  }
}

const InputCase kInputs[] = {
    {"empty", "", false, 1, ": holds no data"},
    {"empty_forced", "", true, 1, ": holds no data"},
    {"error_page", "<html><body>502 Bad Gateway</body></html>\n", true, 1, ": holds no data"},
    {"cut_short", ":0100000011EE\n:0100010022DC\n", false, 1, ": no end-of-file record"},
    {"cut_short_forced", ":0100000011EE\n:0100010022DC\n", true, 3, ": no end-of-file record"},
    {"bad_line_three", ":0100000011EE\n:0100010022DC\n:0100020033CB\n:00000001FF", false, 1,
     ":3: Warning: check sum!"},
    // Files whose every line failed hold no data, whatever --force says: the device would be
    // erased and verify Ok.
    {"raw_binary_forced",
     std::string("\x7f"
                 "ELF\x02\x01\x01\0\0\0\0\0",
                 12),
     true, 1, ": holds no data"},
    {"only_a_bad_checksum_forced", ":0100000011EF\n:00000001FF\n", true, 1, ": holds no data"},
    {"only_beyond_the_flash_forced", ":020000040010EA\n:0100000042BD\n:00000001FF\n", true, 1,
     ": holds no data"},
    {"one_long_line_forced", std::string(2000, 'x'), true, 1, ": holds no data"},
    // Data a reader lets pass but a person did not mean: refused unless --force.
    {"text_before_the_end", ":0100000011EE\nsee the release notes\n:00000001FF\n", false, 1,
     ":2: a line that is no record"},
    {"text_before_the_end_forced", ":0100000011EE\nsee the release notes\n:00000001FF\n", true, 3,
     ":2: a line that is no record"},
    {"two_files_joined", ":0100000011EE\n:00000001FF\n:0100010022DC\n:00000001FF\n", false, 1,
     ":3: records after the end-of-file record"},
    {"overlap_with_other_bytes", ":020000001122CB\n:0100010033CB\n:00000001FF\n", false, 1,
     ":2: a record overwrites bytes"},
    {"eeprom_without_the_update_fields", ":0100000011EE\n:00000001FF\n", false, 1,
     ": no data for EEPROM bytes 0x006, 0x007, 0x00E, 0x00F, 0x010", true},
};
INSTANTIATE_TEST_SUITE_P(Table, DoubtfulInputs, testing::ValuesIn(kInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// A file saved by an editor on Windows starts with a byte-order mark; its first record (the reset
// vector) must reach the device all the same.
TEST(CliInputs, ByteOrderMarkKeepsTheFirstRecord) {
  Files f;
  test::WriteText(f.File("marked.hex"), "\xEF\xBB\xBF" + ReadText(f.File("flash.hex")));
  SimProcess sim({"--save-flash", f.File("device.hex")});
  const auto r = RunProgram({kFlash, "write", "--port", sim.path(), "--flash", f.File("marked.hex"),
                             "--eeprom", f.File("eeprom.hex")});
  EXPECT_EQ(r.status, 0) << r.err;
  sim.Stop();
  EXPECT_EQ(test::LoadImage(f.File("device.hex"), FlashSize), f.flash);
}

// Started with stdin, stdout and stderr closed, the port must not become descriptor 1 or 2:
// the log and the progress would reach the bootloader as commands.
TEST(CliDescriptors, ClosedStandardStreamsNeverReachThePort) {
  Files f;
  SimProcess sim({"--verbose", "--save-flash", f.File("device.hex")});
  Background run(f.Write(sim.path()), [] {
    ::close(0);
    ::close(1);
    ::close(2);
  });
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(sim.Log().find("unknown command"), std::string::npos) << sim.Log();
  sim.Stop();
  EXPECT_EQ(test::LoadImage(f.File("device.hex"), FlashSize), f.flash);
}

// A second instance on a port that the first one holds is refused, and leaves the first one's
// exclusive-use flag as it found it: another program must not get in mid-update.
TEST(CliInstances, SecondInstanceLeavesTheFirstOnesPortAlone) {
  Files f;
  SimProcess sim({"--pace"});
  Background first(f.Write(sim.path()));
  ASSERT_TRUE(first.WaitFor("Writing Flash...")) << first.Err();
  const auto second = RunProgram(f.Write(sim.path()));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("cannot open " + sim.path()), std::string::npos) << second.err;
  const int fd = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  int exclusive = 0;
  EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1) << "the first instance's exclusive-use flag was cleared";
  ::close(fd);
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 130);
}

// A read-out checks where it will save before its first command.
TEST(CliOutputs, AreCheckedBeforeTheFirstCommand) {
  Files f;
  std::filesystem::create_directory(f.File("folder"));
  std::filesystem::create_symlink(f.File("a.hex"), f.File("link-to-a.hex"));
  const struct {
    std::string flash, eeprom, says;
  } rows[] = {
      {f.File("no/such/f.hex"), f.File("e.hex"), "No such file or directory"},
      {f.File("folder"), f.File("e.hex"), "Is a directory"},
      {f.File("a.hex"), f.File("a.hex"), "name the same file"},
      {f.File("a.hex"), f.File("link-to-a.hex"), "name the same file"},
  };
  SimProcess sim({"--verbose"});
  for (const auto& row : rows) {
    const auto r = RunProgram(
        {kFlash, "read", "--port", sim.path(), "--flash", row.flash, "--eeprom", row.eeprom});
    EXPECT_EQ(r.status, 1) << row.says;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(sim.Log().find("probe"), std::string::npos) << "the device was touched";
}

// Every failure says why: the phase, the command and what went wrong.
TEST(CliReasons, EachFailureSaysWhy) {
  Files f;
  const struct {
    std::vector<std::string> sim_flags;
    std::string says;
  } rows[] = {
      {{"--fail-at", "3"},
       "kelvo-flash: Writing Flash: write flash page 2 (0x00400): wrong reply byte 0x30, expected "
       "0x31 ('1')\n"},
      {{"--silent-at", "3"},
       "kelvo-flash: Writing Flash: write flash page 2 (0x00400): no reply "
       "within 300 ms\n"},
      {{"--flip-flash", "4660"},
       "kelvo-flash: Verifying Flash: verify: first difference at "
       "0x01234 (device 0x"},
  };
  for (const auto& row : rows) {
    SimProcess sim(row.sim_flags);
    auto argv = f.Write(sim.path());
    argv.insert(argv.end(), {"--timeout-ms", "300"});
    const auto r = RunProgram(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
  }
  // An input past any image's size stops at 16 MiB (a sparse file costs no disk); a device is
  // no file at all.
  test::WriteText(f.File("large.bin"), "");
  std::filesystem::resize_file(f.File("large.bin"), 17u * 1024 * 1024);
  EXPECT_NE(RunProgram({kFlash, "bin2hex", f.File("large.bin"), f.File("zero.hex")})
                .err.find("larger than 16 MiB"),
            std::string::npos);
  EXPECT_NE(RunProgram({kFlash, "bin2hex", "/dev/zero", f.File("zero.hex")})
                .err.find("a terminal or device"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(f.File("zero.hex")));
}

// kelvo-sim --link replaces an old link, never a file.
TEST(SimLink, NeverReplacesAFile) {
  TempDir dir;
  test::WriteText(dir.File("precious"), "data");
  const auto r = RunProgram({kSim, "--link", dir.File("precious")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a symbolic link"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(dir.File("precious")), "data");
}

}  // namespace
}  // namespace kelvo
