// kelvo-flash as a production line uses it: conventions, verify, --only-changed, several
// instruments at once, result records and the run log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/sha256.h"
#include "hex/hex_file.h"
#include "link/low_latency.h"
#include "production/record.h"
#include "tests/support/files.h"
#include "tests/support/records.h"
#include "tests/support/sim_process.h"

namespace kelvo {
namespace {

using test::ReadText;
using test::RunProgram;
using test::SimProcess;
using test::TempDir;

const std::string kFlash = test::FlashProgram();
const std::string kSim = test::SimProgram();

struct Files : test::UpdateFiles {
  Files() : UpdateFiles(41, 42) {}
  std::vector<std::string> Args(const std::string& command, std::vector<std::string> ports) const {
    std::vector<std::string> a = {kFlash, command};
    for (const auto& p : ports) a.insert(a.end(), {"-p", p});
    a.insert(a.end(), {"--flash", File("flash.hex"), "--eeprom", File("eeprom.hex")});
    return a;
  }
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CliConventions, UsageErrorsNameTheWord) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } rows[] = {
      {{"wrte"}, "unknown command 'wrte'"},
      {{"restor"}, "restore, ports"},  // every command is named, the newest too
      {{"write", "--prot", "/dev/x", "--flash", "f", "--eeprom", "e"}, "unknown option '--prot'"},
      {{"read", "-p", "/dev/x", "--flash", "f", "--eeprom", "e", "--wait-s", "-1"}, ""},
      {{"read", "-p", "/dev/x", "--flash", "f", "--eeprom", "e", "--wait-s", "nan"}, "finite"},
      {{"write", "-p", "/dev/x", "--flash", "f", "--eeprom", "e", "--wait-s", "inf"}, "finite"},
      {{"ports", "--jsn"}, "unknown option '--jsn'"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv = {kFlash};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const auto r = RunProgram(argv);
    EXPECT_EQ(r.status, 2) << row.args[0];
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
  }
  const auto help = RunProgram({kFlash, "write", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("=2000"), std::string::npos) << "defaults are shown";
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  for (const std::string& program : {kFlash, kSim}) {
    const auto v = RunProgram({program, "--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find(" 1.0"), std::string::npos) << program << ": " << v.out;
  }
}

TEST(CliConventions, PortsInColumnsOrJson) {
  const auto table = RunProgram({kFlash, "ports"});
  EXPECT_EQ(table.status, 0);
  if (table.out.empty()) {
    EXPECT_NE(table.err.find("no serial ports found"), std::string::npos);
  } else {
    EXPECT_EQ(table.out.rfind("PATH ", 0), 0u) << table.out;
  }
  const auto json = RunProgram({kFlash, "ports", "--json"});
  EXPECT_EQ(json.status, 0);
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.front(), '[');
  EXPECT_EQ(json.out.substr(json.out.size() - 2), "]\n");
}

// Runs kelvo-flash with its stderr on a terminal of the given width; returns what the terminal
// was sent.
std::string RunOnTerminal(const std::vector<std::string>& argv, unsigned short columns) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 10;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return "openpty failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, 2);
    ::dup2(::open("/dev/null", O_WRONLY), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string screen;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(master, buf, sizeof buf)) > 0) screen.append(buf, static_cast<size_t>(n));
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return screen;
}

// The bar stays within the terminal's width, so it never wraps into a trail of lines.
TEST(CliConventions, ProgressBarFitsANarrowTerminal) {
  Files f;
  SimProcess sim({"--flash", f.File("flash.hex"), "--eeprom", f.File("eeprom.hex")});
  const std::string screen =
      RunOnTerminal({kFlash, "verify", "-p", sim.path(), "--flash", f.File("flash.hex"), "--eeprom",
                     f.File("eeprom.hex"), "--progress", "bar"},
                    40);
  size_t longest = 0, draws = 0;
  for (size_t at = screen.find("\033[K"); at != std::string::npos;
       at = screen.find("\033[K", at + 1)) {
    const size_t end = screen.find_first_of("\r\n", at);
    longest = std::max(longest, (end == std::string::npos ? screen.size() : end) - at - 3);
    ++draws;
  }
  EXPECT_GT(draws, 10u);
  EXPECT_LT(longest, 40u) << screen;
}

// A person at a terminal who has not switched the instrument on is told so after a few seconds,
// and the run goes on once it answers.
TEST(CliConventions, ASilentInstrumentGetsAHintOnATerminal) {
  Files f;
  SimProcess sim(
      {"--boot-delay", "5800", "--flash", f.File("flash.hex"), "--eeprom", f.File("eeprom.hex")});
  const std::string screen =
      RunOnTerminal({kFlash, "verify", "-p", sim.path(), "--flash", f.File("flash.hex"), "--eeprom",
                     f.File("eeprom.hex"), "--progress", "bar"},
                    120);
  EXPECT_NE(screen.find("kelvo-flash: no answer yet from " + sim.path() +
                        ": switch the instrument on (Ctrl-C stops)"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("100%"), std::string::npos) << "the run went on: " << screen;
}

TEST(CliVerify, EqualDifferentAndNothingWritten) {
  Files f;
  {
    SimProcess sim({"--verbose", "--flash", f.File("flash.hex"), "--eeprom", f.File("eeprom.hex")});
    const auto r = RunProgram(f.Args("verify", {sim.path()}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(sim.Log(), "write "), 0u) << "verify wrote to the device";
  }
  SimProcess sim({"--verbose", "--flash", f.File("flash.hex"), "--flip-flash", "4660"});
  auto args = f.Args("verify", {sim.path()});
  args.insert(args.end(), {"--all-eeprom", "--progress", "json"});
  const auto r = RunProgram(args);
  // The record names the phase that failed first, not the last one compared, and no digest of
  // a device that differs.
  const auto records = test::Records(r.err);
  ASSERT_EQ(records.size(), 1u) << r.err;
  EXPECT_EQ(records[0]["result"], "failed");
  EXPECT_EQ(records[0]["exit"], 1);
  EXPECT_EQ(records[0]["phase"], "verifying_flash");
  EXPECT_TRUE(records[0]["device"]["flash_sha256"].is_null());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Verifying Flash... Failed!\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Verifying EEPROM... Failed!\n"), std::string::npos) << "both compared";
  EXPECT_NE(r.err.find("Verifying Flash: verify: first difference at 0x01234"), std::string::npos)
      << r.err;
  // The device's EEPROM is blank: the first ten differing addresses are listed, then "...".
  EXPECT_NE(r.err.find("bytes differ; differing addresses: 0x00000, 0x00001, 0x00002"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("0x00009, ...\n"), std::string::npos) << r.err;
  EXPECT_EQ(Count(sim.Log(), "write "), 0u) << "verify wrote to the device";
}

// Only the pages that differ are written, and the device ends equal to the image.
TEST(CliOnlyChanged, WritesOnlyThePagesThatDiffer) {
  Files f;
  std::vector<uint8_t> changed = f.flash;
  changed[300 * FlashPageSize + 7] ^= 0x5A;
  WriteHexFile(changed.data(), f.File("changed.hex"), FlashSize);
  SimProcess sim(
      {"--verbose", "--flash", f.File("flash.hex"), "--save-flash", f.File("device.hex")});
  auto args = f.Args("write", {sim.path()});
  args.push_back("--only-changed");
  auto r = RunProgram(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(sim.Log(), "write flash page"), 0u);

  args[5] = f.File("changed.hex");
  args.insert(args.end(), {"--progress", "json"});
  r = RunProgram(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(sim.Log(), "write flash page"), 1u);
  EXPECT_NE(r.err.find("\"pages_written\":1,"), std::string::npos) << r.err;
  EXPECT_EQ(Count(sim.Log(), "write flash page 300"), 1u);
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
            "Reading Flash File... Ok!\nReading Flash... Ok!\nWriting Flash... Ok!\nVerifying "
            "Flash... Ok!\nReading EEPROM file... Ok!\nWriting EEPROM... Ok!\nVerifying EEPROM... "
            "Ok!\nResetting the Instrument... Ok!\n");
  sim.Stop();
  EXPECT_EQ(test::LoadImage(f.File("device.hex"), FlashSize), changed);
}

// Several instruments at once: each line behind its port, one summary, exit 0 only when all
// succeeded; and a result record per port after the JSON progress.
TEST(CliSeveralPorts, OneJobEachAndASummary) {
  Files f;
  SimProcess good, bad({"--fail-at", "5"});
  auto args = f.Args("write", {good.path(), bad.path()});
  args.insert(args.end(), {"--progress", "json", "--log", f.File("runs.jsonl")});
  const auto r = RunProgram(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[" + good.path() + "] Resetting the Instrument... Ok!\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[" + bad.path() + "] Writing Flash... Failed!\n"), std::string::npos);
  EXPECT_NE(r.out.find("PORT"), std::string::npos);
  EXPECT_NE(r.err.find("kelvo-flash: [" + bad.path() + "] Writing Flash: write flash page 4"),
            std::string::npos)
      << r.err;
  // Each record names its port, the failing phase, the reason said on stderr, and the flash
  // pages written; stderr's records are the log's.
  const std::string log = ReadText(f.File("runs.jsonl"));
  EXPECT_EQ(test::SchemaErrors(f.File("runs.jsonl")), "");
  const auto records = test::Records(log);
  ASSERT_EQ(records.size(), 2u) << log;
  EXPECT_EQ(test::Records(r.err), records);
  const std::string sha = Sha256Hex(ReadText(f.File("flash.hex")));
  for (const auto& record : records) {
    EXPECT_EQ(record["files"][0]["sha256"], sha);
    EXPECT_EQ(record["mode"], "update");
    EXPECT_EQ(record["eeprom"], "partial");
    if (record["port"] == good.path()) {
      EXPECT_EQ(record["result"], "ok");
      EXPECT_EQ(record["exit"], 0);
      EXPECT_EQ(record["phase"], "resetting");
      EXPECT_EQ(record["pages_written"], 512);
      EXPECT_EQ(record["reason"], "");
      EXPECT_TRUE(record["recovery"].is_null());
      EXPECT_EQ(record["device"]["flash_sha256"],
                Sha256Hex(test::LoadImage(f.File("flash.hex"), FlashSize)));
    } else {
      EXPECT_EQ(record["port"], bad.path());
      EXPECT_EQ(record["result"], "failed");
      EXPECT_EQ(record["exit"], 1);
      EXPECT_EQ(record["phase"], "writing_flash");
      EXPECT_EQ(record["pages_written"], 4);
      EXPECT_EQ(record["reason"],
                "Writing Flash: write flash page 4 (0x00800): wrong reply byte 0x30, expected "
                "0x31 ('1')");
      EXPECT_EQ(record["phases"].back()["result"], "failed");
      EXPECT_NE(record["recovery"].get<std::string>().find("switch the unit off and on"),
                std::string::npos);
    }
  }

  // With one port the output stays as it always was.
  const auto one = RunProgram(f.Args("write", {good.path()}));
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out.rfind(good.path() + ": Connecting...  OK!\n", 0), 0u) << one.out;
  EXPECT_EQ(one.out.find("PORT"), std::string::npos);
}

TEST(CliRecords, RefusedRunsAreRecordedToo) {
  Files f;
  test::WriteText(f.File("empty.hex"), "");
  const auto r = RunProgram({kFlash, "write", "-p", "/dev/kelvo-none", "--flash",
                             f.File("empty.hex"), "--eeprom", f.File("eeprom.hex"), "--progress",
                             "json", "--log", f.File("runs.jsonl")});
  EXPECT_EQ(r.status, 1);
  const auto records = test::Records(ReadText(f.File("runs.jsonl")));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(test::Records(r.err), records);
  EXPECT_EQ(records[0]["port"], "/dev/kelvo-none");
  EXPECT_EQ(records[0]["result"], "refused");
  EXPECT_EQ(records[0]["exit"], 1);
  EXPECT_TRUE(records[0]["phase"].is_null());
  EXPECT_EQ(
      records[0]["reason"].get<std::string>().rfind(f.File("empty.hex") + ": holds no data", 0),
      0u);
  EXPECT_EQ(test::SchemaErrors(f.File("runs.jsonl")), "");
  // SHA-256 of "abc", the standard's first example.
  EXPECT_EQ(Sha256Hex(reinterpret_cast<const uint8_t*>("abc"), 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// An adapter plugged in after the command started is waited for with --wait-s.
TEST(CliWait, WaitsForThePortToAppear) {
  Files f;
  const std::string link = f.File("ttyLATE");
  std::unique_ptr<SimProcess> sim;
  std::thread plug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--link", link});
  });
  auto args = f.Args("verify", {link});
  args.insert(args.end(), {"--wait-s", "20"});
  const auto r = RunProgram(args);
  plug.join();
  EXPECT_NE(r.err.find("waiting for " + link + " to appear"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Verifying Flash..."), std::string::npos) << r.out;
}

// Low latency is switched on where the driver offers it and put back at close; a pty cannot
// show it, so the ioctls are recorded.
TEST(LowLatency, SwitchedOnAndPutBack) {
  struct Row {
    int get_result;
    int flags_found;
    std::vector<int> sets;  // flags of each set call, Apply then Restore
  } rows[] = {
      {0, 0, {ASYNC_LOW_LATENCY, 0}},
      {0, ASYNC_SPD_HI, {ASYNC_SPD_HI | ASYNC_LOW_LATENCY, ASYNC_SPD_HI}},
      {0, ASYNC_LOW_LATENCY, {}},  // already on: left alone
      {-1, 0, {}},                 // no serial ioctls (a pseudo-terminal)
  };
  for (const Row& row : rows) {
    std::vector<int> sets;
    LowLatency latency(SerialIoctls{[&](int, serial_struct* s) {
                                      s->flags = row.flags_found;
                                      return row.get_result;
                                    },
                                    [&](int, const serial_struct* s) {
                                      sets.push_back(s->flags);
                                      return 0;
                                    }});
    latency.Apply(3);
    latency.Restore(3);
    latency.Restore(3);  // a second close puts nothing back again
    EXPECT_EQ(sets, row.sets) << row.flags_found;
  }
}

}  // namespace
}  // namespace kelvo
