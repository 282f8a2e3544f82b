// kelvo-flash station: slots from a station file, one unit per scan, each slot on its own, a
// record for each unit as it ends; and the station file as TOML.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "hex/hex_file.h"
#include "page/httplib.h"
#include "tests/support/background.h"
#include "tests/support/files.h"
#include "tests/support/records.h"
#include "tests/support/sim_process.h"

namespace kelvo {
namespace {

using test::Background;
using test::ReadText;
using test::RunProgram;
using test::SimProcess;

const std::string kFlash = test::FlashProgram();

// The line of text that holds what, or "".
std::string LineWith(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  if (at == std::string::npos) return {};
  const size_t from = text.rfind('\n', at) + 1;  // npos + 1 == 0
  return text.substr(from, text.find('\n', at) - from);
}

struct Station : test::UpdateFiles {
  Station() : UpdateFiles(71, 72) {}
  // A station file with the slots given (name, port), the files beside it by relative names.
  std::string Write(const std::vector<std::pair<std::string, std::string>>& slots,
                    const std::string& more = {}) const {
    std::string text =
        "flash = \"flash.hex\"\neeprom = \"eeprom.hex\"\nlog = \"runs.jsonl\"\nwait-s = 20\n" +
        more + "\n[record]\nline = \"3\"\nshift = \"early\"\n";
    for (const auto& [name, port] : slots) {
      text += "\n[[slot]]\nname = \"" + name + "\"\nport = \"" + port + "\"\n";
    }
    test::WriteText(File("line.toml"), text);
    return File("line.toml");
  }
  std::vector<nlohmann::json> Records() const {
    return test::Records(ReadText(File("runs.jsonl")));
  }
};

// Four slots: a slot that fails takes its next unit while a slow one still runs; a bare scan
// goes to the first free slot; a scan for a busy slot starts nothing. Each record is written as
// its unit ends, and every one fits the schema.
TEST(StationLoop, SlotsRunOnTheirOwn) {
  Station f;
  SimProcess slow({"--boot-delay", "2500"}), failing({"--fail-at", "30"}), c, d;
  const std::string file =
      f.Write({{"A", slow.path()}, {"B", failing.path()}, {"C", c.path()}, {"D", d.path()}});
  Background station({kFlash, "station", "--config", file}, {}, /*piped_input=*/true);
  ASSERT_TRUE(station.Input("A SN-A1"));
  ASSERT_TRUE(station.Input("B SN-B1"));
  ASSERT_TRUE(station.WaitFor("FAIL", std::chrono::seconds(10))) << station.Err();
  EXPECT_NE(LineWith(station.Out(), "FAIL").find("SN-B1"), std::string::npos) << station.Out();
  EXPECT_NE(LineWith(station.Out(), "FAIL").find("Writing Flash: write flash page"),
            std::string::npos);
  // B takes its next unit at once; A still waits for its instrument.
  ASSERT_TRUE(station.Input("B SN-B2"));
  ASSERT_TRUE(station.Input("A SN-A9"));
  ASSERT_TRUE(station.Input("SN-C1"));  // the first free slot in the file's order: C
  ASSERT_TRUE(station.WaitFor("PASS", std::chrono::seconds(10))) << station.Out();
  EXPECT_EQ(LineWith(station.Out(), "SN-A1").find("PASS"), std::string::npos) << "A waits still";
  EXPECT_NE(station.Err().find("slot A is busy with unit SN-A1"), std::string::npos)
      << station.Err();
  station.CloseInput();
  EXPECT_EQ(station.Wait(std::chrono::seconds(20)), 1) << "one unit failed";

  // The refused scan is a record of its own, beside the units'.
  std::vector<nlohmann::json> records, refused;
  for (const auto& r : f.Records()) (r["result"] == "refused" ? refused : records).push_back(r);
  ASSERT_EQ(records.size(), 4u) << ReadText(f.File("runs.jsonl"));
  ASSERT_EQ(refused.size(), 1u) << ReadText(f.File("runs.jsonl"));
  EXPECT_EQ(refused[0]["slot"], "A");
  EXPECT_EQ(refused[0]["unit_id"], "SN-A9");
  EXPECT_EQ(refused[0]["reason"], "slot A is busy with unit SN-A1");
  EXPECT_EQ(refused[0]["exit"], 1);
  EXPECT_EQ(refused[0]["pages_written"], 0);
  EXPECT_EQ(test::SchemaErrors(f.File("runs.jsonl")), "");
  // In the order the units ended: B1, B2 and C1 while A1 still ran.
  EXPECT_EQ(records[0]["unit_id"], "SN-B1");
  EXPECT_EQ(records[0]["result"], "failed");
  EXPECT_NE(records[0]["recovery"].get<std::string>().find("switch the unit off and on"),
            std::string::npos);
  EXPECT_EQ(records[3]["unit_id"], "SN-A1");
  EXPECT_EQ(records[3]["slot"], "A");
  EXPECT_EQ(records[3]["result"], "ok");
  std::set<std::string> slots;
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(records[i]["result"], "ok");
    EXPECT_LT(records[i]["ended"], records[3]["ended"]);
    EXPECT_GT(records[i]["started"], records[3]["started"]);
    slots.insert(records[i]["slot"].get<std::string>() + " " +
                 records[i]["unit_id"].get<std::string>());
  }
  EXPECT_EQ(slots, (std::set<std::string>{"B SN-B2", "C SN-C1"}));
  const nlohmann::json fields = {{"line", "3"}, {"shift", "early"}};
  for (const auto& r : records) EXPECT_EQ(r["fields"], fields);
  // Every record its own id, its unit's first attempt, and the station file it ran under.
  std::set<std::string> ids;
  for (const auto& r : records) {
    ids.insert(r["id"].get<std::string>());
    EXPECT_EQ(r["attempt"], 1) << r;
    EXPECT_TRUE(r["previous"].is_null()) << r;
    EXPECT_EQ(r["station_file"]["path"], file);
    EXPECT_EQ(r["station_file"]["sha256"], Sha256Hex(ReadText(file)));
  }
  ids.insert(refused[0]["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 5u) << "two records with one id";
  EXPECT_TRUE(refused[0]["attempt"].is_null());
  EXPECT_EQ(refused[0]["previous"], nullptr) << "SN-A9 had no record before";
  EXPECT_EQ(records[3]["device"]["flash_sha256"],
            Sha256Hex(test::LoadImage(f.File("flash.hex"), FlashSize)));
}

// "end" on standard input ends the shift as the page's End shift does: the running unit
// finishes, then the summary, and the status says whether a unit is left open.
TEST(StationLoop, EndOnTheInputEndsTheShiftWithItsSummary) {
  Station f;
  SimProcess sim;
  Background station({kFlash, "station", "--config", f.Write({{"A", sim.path()}})}, {},
                     /*piped_input=*/true);
  ASSERT_TRUE(station.Input("A SN-1"));
  ASSERT_TRUE(station.Input("end"));
  EXPECT_EQ(station.Wait(std::chrono::seconds(20)), 0) << station.Err();
  EXPECT_NE(station.Out().find("the shift ended after 0:00:0"), std::string::npos) << station.Out();
  EXPECT_NE(station.Out().find(": 1 units, 1 passed, 0 failed (0 open, 0 restored), 1 attempts; "
                               "first-pass yield 100 %, final yield 100 %"),
            std::string::npos)
      << station.Out();
  EXPECT_EQ(f.Records().size(), 1u);
}

// SIGTERM stops every slot at a command boundary: each records "stopped", then 143.
TEST(StationLoop, StopEndsEverySlotWithItsRecord) {
  Station f;
  SimProcess a({"--silent-at", "3", "--verbose"}), b({"--boot-delay", "60000"});
  // A's instrument falls silent in the first page; a long silence bound keeps A waiting in that
  // transfer until the stop wakes it.
  Background station({kFlash, "station", "--config",
                      f.Write({{"A", a.path()}, {"B", b.path()}}, "timeout-ms = 60000\n")},
                     {}, true);
  ASSERT_TRUE(station.Input("SN-1"));
  ASSERT_TRUE(station.Input("SN-2"));
  ASSERT_TRUE(station.WaitFor("[A] Reading Flash File... Ok!")) << station.Out();
  // The stop comes while A waits for the reply its instrument never sends.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (a.Log().find("not answered") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(a.Log().find("not answered"), std::string::npos) << a.Log();
  station.Signal(SIGTERM);
  EXPECT_EQ(station.Wait(std::chrono::seconds(10)), 128 + SIGTERM) << station.Err();
  const auto records = f.Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r["result"], "stopped") << r;
    EXPECT_EQ(r["exit"], 128 + SIGTERM);
    // A's page write had gone out and got no reply within the wait; B never sent a command.
    EXPECT_EQ(r["stop_in_flight"], r["slot"] == "A" ? nlohmann::json("unanswered") : nullptr) << r;
  }
  EXPECT_EQ(test::SchemaErrors(f.File("runs.jsonl")), "");
}

// The station file is TOML: comments, escapes, and errors that name the file and its line.
TEST(StationFile, ReadAsTomlWithItsLine) {
  Station f;
  SimProcess sim;
  struct Case {
    std::string text;
    int status;
    std::string said;  // on stderr
  } cases[] = {
      {"unit-id = \"SN#42\" # the label\nprogress = \"none\"\n", 0, ""},
      // A unit id is printable ASCII: a look-alike is named where it stands.
      {"unit-id = \"caf\\u00e9\"\n", 1,
       "not a unit id: caf\xC3\xA9: character 4 is U+00E9; a unit id is printable ASCII"},
      {"unit-id = \"SN-0042\\u200b\"\n", 1, "character 8 is U+200B"},
      // A line's own unit ids: the pattern, whole, named when an id does not match.
      {"unit-id-pattern = \"SN-[\"\n", 2,
       "line.toml:3: unit-id-pattern is not a regular expression"},
      {"unit-id-pattern = \"SN#[0-9]+\"\nunit-id = \"SN#4X\"\n", 1,
       "SN#4X does not match the unit-id pattern SN#[0-9]+"},
      {"wait-s = 5\nwait-s = 6\n", 2, "line.toml:4:"},
      {"port = \"x\n", 2, "line.toml:3:"},
      {"prot = \"/dev/ttyUSB0\"\n", 2, "line.toml:3: unknown key 'prot'"},
      {"[verify]\nbackup = \"b\"\n", 2, "line.toml:4: unknown key 'backup' for kelvo-flash verify"},
      // A value the option refuses is named where it stands in the file.
      {"backup = \"\"\n", 2,
       "line.toml:3: --backup: an empty name is no folder (--no-backup turns"},
      {"log = \"\"\n", 2, "line.toml:3: --log: an empty name is no file"},
      {"progress = \"none\"\nwait-s = -1\n", 2,
       "line.toml:4: --wait-s: must be a finite number of seconds, 0 or more, not '-1'"},
      {"timeout-ms = \"soon\"\n", 2, "line.toml:3: --timeout-ms: Value soon not in range"},
      {"log = \"line.toml\"\n", 1, "is the station file"},
      // A scan names a slot by its first word, in any case; a few words are the station's.
      {"[[slot]]\nname = \"Fixture 1\"\nport = \"/dev/null\"\n", 2,
       "line.toml:3: a slot's name is one word of printable ASCII, not Fixture 1"},
      {"[firmware]\nname = \"kelvo\"\nflavour = \"x\"\n", 2,
       "line.toml:5: [firmware] takes name and version, not 'flavour'"},
      // Who ran a unit has one source: the operator signed in (one-shot: --operator).
      {"[record]\noperator = \"Ann\"\n", 2,
       "line.toml:4: [record] 'operator' is the signed-in operator's"},
      {"[[slot]]\nname = \"End\"\nport = \"/dev/null\"\n", 2,
       "line.toml:3: 'End' is a station command: name the slot otherwise"},
      {"[[slot]]\nname = \"A\"\nport = \"/dev/null\"\n[[slot]]\nname = \"a\"\nport = \"x\"\n", 2,
       "line.toml:6: two slots are named a"},
      // A key of another command is no error: one file serves them all.
      {"job = \"verify\"\n[read]\nflash = \"read-flash.hex\"\n", 0, ""},
  };
  for (const Case& c : cases) {
    test::WriteText(f.File("line.toml"),
                    "flash = \"flash.hex\"\neeprom = \"eeprom.hex\"\n" + c.text);
    // Run from another folder: the paths are the station file's.
    const auto r = RunProgram({kFlash, "write", "--config", f.File("line.toml"), "-p", sim.path()});
    EXPECT_EQ(r.status, c.status) << c.text << r.err;
    if (c.said.empty()) {
      EXPECT_EQ(r.err, "") << c.text;
    } else {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << c.text << r.err;
    }
  }
  // The command line's own value wins over one the file got wrong.
  test::WriteText(f.File("line.toml"),
                  "flash = \"flash.hex\"\neeprom = \"eeprom.hex\"\nprogress = \"sideways\"\n");
  const auto mended = RunProgram(
      {kFlash, "write", "--config", f.File("line.toml"), "-p", sim.path(), "--progress", "none"});
  EXPECT_EQ(mended.status, 0) << mended.err;
  test::WriteText(f.File("line.toml"),
                  "flash = \"flash.hex\"\neeprom = \"eeprom.hex\"\n"
                  "unit-id = \"SN#42\" # the label\nlog = \"runs.jsonl\"\n"
                  "[firmware]\nname = \"kelvo\"\nversion = \"4.2.1\"\n");
  ASSERT_EQ(RunProgram({kFlash, "write", "--config", f.File("line.toml"), "-p", sim.path(),
                        "--operator", "Ann Lee"})
                .status,
            0);
  const auto records = f.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["unit_id"], "SN#42");
  EXPECT_EQ(records[0]["operator"], "Ann Lee");
  const nlohmann::json release = {{"name", "kelvo"},
                                  {"version", "4.2.1"},
                                  {"flash_sha256", records[0]["files"][0]["sha256"]},
                                  {"eeprom_sha256", records[0]["files"][1]["sha256"]}};
  EXPECT_EQ(records[0]["firmware"], release);
  EXPECT_EQ(records[0]["files"][0]["path"], f.File("flash.hex"));

  // The top level's files are the firmware: a read-out never takes them as its outputs.
  const std::string firmware = ReadText(f.File("flash.hex"));
  const auto read = RunProgram({kFlash, "read", "--config", f.File("line.toml"), "-p", sim.path()});
  EXPECT_EQ(read.status, 2) << read.err;
  EXPECT_EQ(ReadText(f.File("flash.hex")), firmware);
}

// Per-unit bytes and where the unit id is are checked as the file is read: nothing runs.
TEST(StationFile, UnitBytesThatCannotBeWrittenAreRefused) {
  Station f;
  struct Case {
    std::string text;
    std::string said;
  } cases[] = {
      {"[[eeprom-put]]\naddress = 4090\nlength = 16\nhex = \"00\"\n",
       "line.toml:3: [[eeprom-put]] EEPROM 0xFFA, 16 bytes: not within the 4096-byte EEPROM"},
      {"[[eeprom-put]]\naddress = 0\nlength = 4\ntext = \"a\"\nhex = \"00\"\n",
       "needs either a text or hex"},
      {"[[eeprom-put]]\naddress = 0\nlength = 4\nhex = \"0G\"\n", "is pairs of hex digits"},
      {"[[eeprom-put]]\naddress = 0\nlength = 2\ntext = \"too long\"\n", "8 bytes do not fit"},
      {"[[eeprom-put]]\naddress = 256\nlength = 8\nhex = \"00\"\n"
       "[[eeprom-put]]\naddress = 260\nlength = 8\nhex = \"00\"\n",
       "line.toml:7: [[eeprom-put]] overlaps the bytes at address 256"},
      // Bytes the update writes from the EEPROM file are the update's.
      {"[[eeprom-put]]\naddress = 0\nlength = 20\nhex = \"00\"\n",
       "line.toml:3: [[eeprom-put]] EEPROM 0x000, 20 bytes overlaps EEPROM 0x006, 2 bytes, a field "
       "the update writes from the EEPROM file"},
      {"[[eeprom-put]]\naddress = 16\nlength = 4\nhex = \"00\"\n",
       "EEPROM 0x010, 4 bytes overlaps EEPROM 0x00E, 3 bytes"},
      {"unit-id-from = \"eeprom:0:14\"\n",
       "line.toml:3: unit-id-from: EEPROM 0x000, 14 bytes overlaps EEPROM 0x006, 2 bytes"},
      {"[[eeprom-put]]\naddress = 0\nlength = 8\nvalue = 1\n", "unknown key 'value'"},
      {"unit-id-from = \"eeprom:64\"\n", "is eeprom:ADDRESS:LENGTH"},
      {"unit-id-from = \"eeprom:0x1000:4\"\n", "not within the 4096-byte EEPROM"},
      {"unit-id-from = \"eeprom:0x100:200\"\n", "a unit id is up to 128 bytes"},
  };
  for (const Case& c : cases) {
    test::WriteText(f.File("line.toml"),
                    "flash = \"flash.hex\"\neeprom = \"eeprom.hex\"\n" + c.text);
    const auto r =
        RunProgram({kFlash, "write", "--config", f.File("line.toml"), "-p", "/dev/null"});
    EXPECT_EQ(r.status, 2) << c.text << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.text << r.err;
  }
}

// The unit id read from the unit names its record and its backup and goes into its bytes; a
// unit without one is refused with nothing written; bytes that do not fit a scanned id start
// nothing.
TEST(StationUnits, IdFromTheUnitAndBytesOfItsOwn) {
  Station f;
  std::vector<uint8_t> holds_id(EepromSize, 0xFF);
  const std::string id = "SN-77";
  std::copy(id.begin(), id.end(), holds_id.begin() + 0x40);
  holds_id[0x40 + id.size()] = 0x00;
  ASSERT_EQ(WriteHexFile(holds_id.data(), f.File("unit-a.hex"), EepromSize), HexResult::Ok);
  SimProcess a({"--eeprom", f.File("unit-a.hex"), "--save-eeprom", f.File("a-after.hex")});
  SimProcess blank(
      {"--save-eeprom", f.File("b-after.hex"), "--save-flash", f.File("b-flash-after.hex")});
  std::filesystem::create_directory(f.File("backups"));
  const std::string file = f.Write({{"A", a.path()}, {"B", blank.path()}},
                                   "unit-id-from = \"eeprom:0x40:16\"\nbackup = \"backups\"\n"
                                   "[[eeprom-put]]\naddress = 0x100\nlength = 12\n"
                                   "text = \"S/N {unit_id}\"\n"
                                   "[[eeprom-put]]\naddress = 0x1FC\nlength = 8\n"
                                   "hex = \"0102030405060708\"\n");
  Background station({kFlash, "station", "--config", file}, {}, true);
  ASSERT_TRUE(station.Input("A"));
  ASSERT_TRUE(station.Input("B"));
  ASSERT_TRUE(station.WaitFor("PASS", std::chrono::seconds(20))) << station.Out() << station.Err();
  station.CloseInput();
  EXPECT_EQ(station.Wait(std::chrono::seconds(20)), 1) << "B was refused";
  auto records = f.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(test::SchemaErrors(f.File("runs.jsonl")), "");
  std::sort(records.begin(), records.end(),
            [](const auto& x, const auto& y) { return x["slot"] < y["slot"]; });
  EXPECT_EQ(records[0]["unit_id"], "SN-77");
  EXPECT_EQ(records[0]["result"], "ok") << records[0];
  // The wait for the bootloader comes first, as a phase of its own.
  EXPECT_EQ(records[0]["phases"][0]["phase"], "waiting");
  EXPECT_EQ(records[0]["phases"][0]["result"], "ok");
  EXPECT_EQ(records[0]["phases"][1]["phase"], "reading_unit_id");
  const nlohmann::json unit_bytes = {
      {{"address", 0x100}, {"length", 12}, {"hex", "532f4e20534e2d3737000000"}},
      {{"address", 0x1FC}, {"length", 8}, {"hex", "0102030405060708"}}};
  EXPECT_EQ(records[0]["unit_bytes"], unit_bytes);
  EXPECT_NE(records[0]["backup"]["flash"]["path"].get<std::string>().find("-A-"),
            std::string::npos);
  EXPECT_NE(records[0]["backup"]["flash"]["path"].get<std::string>().find("-SN-77-flash.hex"),
            std::string::npos)
      << records[0]["backup"];

  EXPECT_EQ(records[1]["result"], "refused") << records[1];
  EXPECT_EQ(records[1]["exit"], 1);
  EXPECT_NE(records[1]["reason"].get<std::string>().find(
                "the unit holds no unit id at EEPROM 0x040, 16 bytes: nothing was written"),
            std::string::npos)
      << records[1];
  EXPECT_TRUE(records[1]["backup"].is_null() || records[1]["backup"]["phases"].empty());
  EXPECT_EQ(records[1]["pages_written"], 0);

  // What the units hold now: A its own bytes over the file's, in both blocks that the second
  // crosses; B as it was.
  ASSERT_EQ(a.Stop(), 0);
  ASSERT_EQ(blank.Stop(), 0);
  const auto after = test::LoadImage(f.File("a-after.hex"), EepromSize);
  const std::string written(after.begin() + 0x100, after.begin() + 0x10C);
  EXPECT_EQ(written, std::string("S/N SN-77\0\0\0", 12));
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 0x1FC, after.begin() + 0x204),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(after[0x06], f.eeprom[0x06]) << "the file's fields are written as well";
  const auto b_after = test::LoadImage(f.File("b-after.hex"), EepromSize);
  EXPECT_EQ(b_after, std::vector<uint8_t>(EepromSize, 0xFF));
  EXPECT_EQ(test::LoadImage(f.File("b-flash-after.hex"), FlashSize),
            std::vector<uint8_t>(FlashSize, 0xFF));

  // A scanned id that does not fit its bytes starts nothing.
  SimProcess c;
  const std::string scanned = f.Write({{"C", c.path()}},
                                      "[[eeprom-put]]\naddress = 0x100\nlength = 8\n"
                                      "text = \"{unit_id}\"\n");
  Background again({kFlash, "station", "--config", scanned}, {}, true);
  ASSERT_TRUE(again.Input("C SN-0000000042"));
  again.CloseInput();
  EXPECT_EQ(again.Wait(std::chrono::seconds(10)), 0) << again.Err();
  EXPECT_NE(again.Err().find("slot C: unit SN-0000000042: EEPROM 0x100, 8 bytes: 13 bytes do "
                             "not fit; nothing was written"),
            std::string::npos)
      << again.Err();
}

// The example in docs/ serves every command that reads a station file.
// An id read from the unit meets the line's pattern too: one that does not match is refused
// before anything is written, naming the pattern.
TEST(StationUnits, AnIdFromTheUnitMeetsThePattern) {
  Station f;
  std::vector<uint8_t> holds_id(EepromSize, 0xFF);
  const std::string id = "XX-77";
  std::copy(id.begin(), id.end(), holds_id.begin() + 0x40);
  holds_id[0x40 + id.size()] = 0x00;
  ASSERT_EQ(WriteHexFile(holds_id.data(), f.File("unit.hex"), EepromSize), HexResult::Ok);
  SimProcess sim({"--eeprom", f.File("unit.hex")});
  const std::string file =
      f.Write({}, "unit-id-from = \"eeprom:0x40:16\"\nunit-id-pattern = \"SN-[0-9]+\"\n");
  const auto r = RunProgram({kFlash, "write", "--config", file, "-p", sim.path()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("XX-77 does not match the unit-id pattern SN-[0-9]+"), std::string::npos)
      << r.err;
  const auto records = f.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], "refused") << records[0];
  EXPECT_EQ(records[0]["pages_written"], 0);
  EXPECT_EQ(test::SchemaErrors(f.File("runs.jsonl")), "");
}

// An id read from the unit meets the log as a scanned one does: a unit holding an id that passed
// (a copied EEPROM) is refused once it is read, before anything is written.
TEST(StationUnits, AnIdFromTheUnitThatPassedIsNotProgrammedAgain) {
  Station f;
  std::vector<uint8_t> holds_id(EepromSize, 0xFF);
  const std::string id = "SN-77";
  std::copy(id.begin(), id.end(), holds_id.begin() + 0x40);
  holds_id[0x40 + id.size()] = 0x00;
  ASSERT_EQ(WriteHexFile(holds_id.data(), f.File("unit.hex"), EepromSize), HexResult::Ok);
  SimProcess sim({"--eeprom", f.File("unit.hex")});
  const std::string file = f.Write({{"A", sim.path()}}, "unit-id-from = \"eeprom:0x40:16\"\n");
  test::WriteText(f.File("runs.jsonl"),
                  R"({"mode":"update","result":"ok","unit_id":"SN-77","slot":"B","ended":"T1"})"
                  "\n");
  Background station({kFlash, "station", "--config", file}, {}, /*piped_input=*/true);
  ASSERT_TRUE(station.Input("A"));
  station.CloseInput();
  EXPECT_EQ(station.Wait(std::chrono::seconds(20)), 0) << "a refusal leaves no unit open";
  const auto records = f.Records();  // the seeded line is none of the tool's
  ASSERT_EQ(records.size(), 1u) << station.Out() << station.Err();
  EXPECT_EQ(records[0]["result"], "refused") << records[0];
  EXPECT_EQ(records[0]["unit_id"], "SN-77");
  EXPECT_EQ(records[0]["pages_written"], 0);
  EXPECT_NE(records[0]["reason"].get<std::string>().find("unit SN-77 passed at T1 in slot B"),
            std::string::npos)
      << records[0];
}

TEST(StationFile, TheExampleServesEveryCommand) {
  const std::string example = test::SourceFile("docs/station.toml");
  for (const char* command : {"write", "verify", "read", "station"}) {
    // --help after the file: the file is read and checked, nothing runs.
    const auto r = RunProgram({kFlash, command, "--config", example, "--help"});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  }
}

// A log at the file size limit: the record is not half-written, and the run says 4.
TEST(StationHarm, ARecordIsAppendedWholeOrNotAtAll) {
  Station f;
  SimProcess sim;
  const std::string before(100 * 1024 - 200, 'x');
  test::WriteText(f.File("runs.jsonl"), before);
  Background run({kFlash, "write", "-p", sim.path(), "--flash", f.File("flash.hex"), "--eeprom",
                  f.File("eeprom.hex"), "--log", f.File("runs.jsonl"), "--progress", "json"},
                 [] {
                   rlimit small{100 * 1024, 100 * 1024};
                   ::setrlimit(RLIMIT_FSIZE, &small);
                 });
  EXPECT_EQ(run.Wait(), 4) << run.Err();
  EXPECT_EQ(ReadText(f.File("runs.jsonl")), before) << "a piece of the record stayed";
  const auto records = test::Records(run.Err());
  ASSERT_EQ(records.size(), 1u) << run.Err();
  EXPECT_EQ(records[0]["exit"], 4);
  EXPECT_NE(run.Err().find("cannot append to the log"), std::string::npos);
}

// A stdout that takes nothing (a terminal held with Ctrl-S, a reader that stopped reading)
// holds neither the slots nor the page: a start from the page is answered and runs to its
// record, the board shows its end, and a stop still ends the station.
TEST(StationHarm, AStdoutThatTakesNothingHoldsNoSlot) {
  Station f;
  SimProcess sim;
  int full[2];
  ASSERT_EQ(::pipe2(full, O_CLOEXEC), 0);
  ::fcntl(full[1], F_SETPIPE_SZ, 4096);
  ::fcntl(full[1], F_SETFL, O_NONBLOCK);
  const std::string filling(64, 'f');
  while (::write(full[1], filling.data(), filling.size()) > 0) {
  }
  ::fcntl(full[1], F_SETFL, 0);
  const int out = full[1];
  Background station(
      {kFlash, "station", "--config", f.Write({{"A", sim.path()}}), "--http", "127.0.0.1:0"},
      [out] { ::dup2(out, 1); }, true);
  ::close(full[1]);
  ASSERT_TRUE(station.WaitForErr("?token=")) << station.Err();
  const std::string said = LineWith(station.Err(), "the operator's page: ");
  const size_t port_at = said.rfind(':') + 1;
  const int port = std::stoi(said.substr(port_at));
  const std::string token = said.substr(said.find("?token=") + 7);
  httplib::Client page("127.0.0.1", port);
  page.set_read_timeout(10, 0);
  const httplib::Headers headers{{"Authorization", "Bearer " + token},
                                 {"Host", "127.0.0.1:" + std::to_string(port)}};
  auto started = page.Post("/api/slots/A/start", headers, R"({"unit":"SN-1"})", "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200) << started->body;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (f.Records().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto records = f.Records();
  ASSERT_EQ(records.size(), 1u) << "the unit never ended: " << station.Err();
  EXPECT_EQ(records[0]["result"], "ok");
  auto state = page.Get("/api/slots", headers);
  ASSERT_TRUE(state);
  EXPECT_EQ(nlohmann::json::parse(state->body)["slots"][0]["state"], "pass") << state->body;
  station.Signal(SIGTERM);
  EXPECT_EQ(station.Wait(), 128 + SIGTERM) << "the station's end waited on its stdout";
  ::close(full[0]);
}

// Upper-case pins are pins; names are escaped before they reach a terminal; a backup never
// takes a name that exists.
TEST(StationHarm, PinsNamesAndBackups) {
  Station f;
  SimProcess sim;
  std::string pin = Sha256Hex(ReadText(f.File("flash.hex")));
  for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto pinned =
      RunProgram({kFlash, "verify", "-p", sim.path(), "--flash", f.File("flash.hex"), "--eeprom",
                  f.File("eeprom.hex"), "--flash-sha256", pin});
  // The pin fits: the device is compared (and differs, being blank).
  EXPECT_EQ(pinned.status, 1);
  EXPECT_NE(pinned.err.find("Verifying Flash: verify: first difference"), std::string::npos)
      << pinned.err;

  const auto escaped = RunProgram({kFlash, "write", "-p", "/dev/x\x1b[2J", "--flash",
                                   f.File("flash.hex"), "--eeprom", f.File("eeprom.hex")});
  EXPECT_EQ(escaped.status, 1);
  EXPECT_EQ(escaped.err.find('\x1b'), std::string::npos) << escaped.err;

  for (const char* empty : {"--backup", "--log"}) {
    const auto r = RunProgram({kFlash, "write", "-p", sim.path(), "--flash", f.File("flash.hex"),
                               "--eeprom", f.File("eeprom.hex"), empty, ""});
    EXPECT_EQ(r.status, 2) << empty;
  }
}

}  // namespace
}  // namespace kelvo
