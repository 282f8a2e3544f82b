// A station's slot and its scan rules, in process: units on strict fake ports, one after the
// other, with their records in the station's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/sha256.h"
#include "base/system_error.h"
#include "hex/hex_file.h"
#include "station/station.h"
#include "station/station_board.h"
#include "tests/support/fakes.h"
#include "tests/support/files.h"
#include "tests/support/records.h"
#include "tests/support/update_script.h"

namespace kelvo::station {
namespace {

using test::ExpectedPort;
using test::Update;

// A scan is one unit: its slot named (in any case) or none, and nothing else; a line that is not
// one unit is refused with why, so that nothing but a unit id becomes a unit's serial number.
TEST(StationScan, ALineIsOneUnitOrRefused) {
  const std::vector<std::string> names = {"A", "B"};
  struct Case {
    const char* line;
    bool ids_from_units;
    std::optional<ScanTarget> target;
    const char* why;
  };
  const Case cases[] = {
      {"A SN-1", false, ScanTarget{"A", "SN-1"}, ""},
      {"B \t SN-2", false, ScanTarget{"B", "SN-2"}, ""},
      {"a SN-5", false, ScanTarget{"A", "SN-5"}, ""},
      {"SN-3", false, ScanTarget{"", "SN-3"}, ""},
      {"B", true, ScanTarget{"B", ""}, ""},
      {"b", true, ScanTarget{"B", ""}, ""},
      {"SN-4", true, ScanTarget{"", "SN-4"}, ""},
      {"Z SN-9006", false, std::nullopt,
       "no slot is named Z (the slots: A, B); nothing was started"},
      {"A", false, std::nullopt,
       "A is a slot's name, not a unit id: scan the unit's label (or SLOT UNIT)"},
      {"A SN-9009 SN-9010", false, std::nullopt,
       "not one unit: 'A SN-9009 SN-9010' has 3 words; scan UNIT, or SLOT UNIT"},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto t = ParseScan(c.line, names, c.ids_from_units, why);
    ASSERT_EQ(t.has_value(), c.target.has_value()) << c.line << ": " << why;
    if (t) {
      EXPECT_EQ(t->slot, c.target->slot) << c.line;
      EXPECT_EQ(t->unit_id, c.target->unit_id) << c.line;
    } else {
      EXPECT_EQ(why, c.why) << c.line;
    }
  }
}

// The fake ports the units of a test get, in the order the test prepared them.
class PortQueue {
 public:
  // A whole session's port, for the next unit that starts.
  ExpectedPort& Add() {
    ports_.push_back(std::make_unique<ExpectedPort>());
    ports_.back()->ExpectSession(test::kFakePort);
    return *ports_.back();
  }
  Slot::PortMaker Maker() {
    return [this] {
      if (ports_.empty()) {
        ADD_FAILURE() << "a unit started with no port prepared";
        return std::unique_ptr<Port>(std::make_unique<ExpectedPort>());  // refuses its Open
      }
      std::unique_ptr<Port> port = std::move(ports_.front());
      ports_.pop_front();
      return port;
    };
  }

 private:
  std::deque<std::unique_ptr<ExpectedPort>> ports_;
};

// A slot on fake ports: each unit's port is the next one the test prepared.
struct Bench {
  test::TempDir dir;
  StationOptions o;
  Update u;
  CheckedInputs inputs;
  PortQueue ports;
  std::unique_ptr<Slot> slot;

  Bench() {
    o.log_file = dir.File("line.jsonl");
    o.progress = "none";
    inputs.flash_text = u.request.flash_text;
    inputs.eeprom_text = u.request.eeprom_text;
    slot =
        std::make_unique<Slot>(StationSlot{"A", test::kFakePort}, o, SlotOutput{}, ports.Maker());
  }
  ExpectedPort& Prepare(Update::FailAt fail = Update::FailAt::Nothing) {
    ExpectedPort& port = ports.Add();
    u.Script(port, fail);
    return port;
  }
  // Runs the unit started to its end; its record is the log's last line.
  nlohmann::json Finish() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!slot->Tick()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the unit did not end";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::istringstream lines(test::ReadText(o.log_file));
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    return nlohmann::json::parse(last);
  }
};

// A station of two slots, A and B, on fake ports: each unit's port is the next one prepared.
struct TwoSlots {
  test::TempDir dir;
  StationOptions o;
  Update u;
  CheckedInputs inputs;
  PortQueue ports;

  TwoSlots() {
    o.log_file = dir.File("line.jsonl");
    o.progress = "none";
    o.slots = {{"A", test::kFakePort}, {"B", test::kFakePort}};
    inputs.flash_text = u.request.flash_text;
    inputs.eeprom_text = u.request.eeprom_text;
  }
};

// Units one after the other in one slot: busy while one runs, then its state, its counters and
// its record; a stopped unit is counted neither passed nor failed.
TEST(StationSlot, UnitsEndAsTheyRanAndAreCountedOnce) {
  Bench b;
  std::string why;

  b.Prepare();
  ASSERT_TRUE(b.slot->Start("SN-1", b.inputs, JobKind::Update, why)) << why;
  EXPECT_TRUE(b.slot->busy());
  EXPECT_FALSE(b.slot->Start("SN-2", b.inputs, JobKind::Update, why));
  EXPECT_EQ(why, "slot A is busy with unit SN-1");
  nlohmann::json r = b.Finish();
  EXPECT_EQ(r["result"], "ok");
  EXPECT_EQ(r["slot"], "A");
  EXPECT_EQ(r["unit_id"], "SN-1");
  EXPECT_EQ(r["exit"], 0);
  SlotStatus s = b.slot->status();
  EXPECT_EQ(s.state, SlotState::Pass);
  EXPECT_FALSE(b.slot->busy());

  b.Prepare(Update::FailAt::FlashPage10);
  ASSERT_TRUE(b.slot->Start("SN-2", b.inputs, JobKind::Update, why)) << why;
  r = b.Finish();
  EXPECT_EQ(r["result"], "failed");
  EXPECT_EQ(r["phase"], "writing_flash");
  EXPECT_EQ(r["pages_written"], 10);
  s = b.slot->status();
  EXPECT_EQ(s.state, SlotState::Fail);
  EXPECT_NE(s.reason.find("write flash page 10"), std::string::npos) << s.reason;
  EXPECT_NE(s.reason.find("run the update again"), std::string::npos) << s.reason;
  // Where it failed, typed in the slot and in both words on the board: the page's title and a
  // program's word.
  EXPECT_EQ(s.phase, (SlotPhase{true, Phase::WritingFlash, false}));
  StationBoard board;
  board.Publish({s}, {});
  const nlohmann::json tile = nlohmann::json::parse(board.State())["slots"][0];
  EXPECT_EQ(tile["phase"], "Writing Flash");
  EXPECT_EQ(tile["phase_word"], "writing_flash");

  // A stop at the fifth page: the unit ends at that command boundary.
  ExpectedPort& port = b.Prepare();
  port.on_command = [&b, &port](size_t commands) {
    if (commands != 5) return;
    b.slot->RequestStop();
    port.script.clear();
  };
  ASSERT_TRUE(b.slot->Start("SN-3", b.inputs, JobKind::Update, why)) << why;
  r = b.Finish();
  EXPECT_EQ(r["result"], "stopped");
  EXPECT_EQ(r["pages_written"], 5);
  s = b.slot->status();
  EXPECT_EQ(s.state, SlotState::Stopped);

  EXPECT_EQ(s.passed, 1);
  EXPECT_EQ(s.failed, 1);
  const std::string log = test::ReadText(b.o.log_file);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << "one record per unit";
}

// A slot's change time moves with what it shows (its phase, its bar) alone, not at every
// command of the job: the page's watchers are sent an update for each such change.
// A record the log cannot take (a full disk) is said as a fault, through the front end's own
// channel, and the record itself follows where lines go: nothing of the unit is lost.
TEST(StationSlot, ARecordTheLogCannotTakeIsSaidAndKept) {
  Bench b;
  b.o.log_file = "/dev/full";
  std::vector<std::string> lines, faults;
  SlotOutput output;
  output.say = [&lines](const std::string& text) { lines.push_back(text); };
  output.note = [&faults](const std::string& text) { faults.push_back(text); };
  b.slot = std::make_unique<Slot>(StationSlot{"A", test::kFakePort}, b.o, output, b.ports.Maker());
  b.Prepare();
  std::string why;
  ASSERT_TRUE(b.slot->Start("SN-1", b.inputs, JobKind::Update, why)) << why;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!b.slot->Tick()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the unit did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0], "cannot append to the log /dev/full: " + FileErrorText(ENOSPC));
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json r = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(r["unit_id"], "SN-1");
  EXPECT_EQ(r["result"], "ok");
  EXPECT_EQ(r["exit"], kExitRecordLost);
  EXPECT_EQ(b.slot->last_record().exit, kExitRecordLost);
  EXPECT_EQ(b.slot->status().state, SlotState::Fail);
  EXPECT_EQ(b.slot->status().reason, faults[0]) << "the slot shows why it failed";
}

TEST(StationSlot, ItsChangeTimeMovesOnlyWithWhatItShows) {
  Bench b;
  ExpectedPort& port = b.Prepare();
  SlotStatus last;
  int unchanged = 0;
  int moved_alone = 0;
  port.on_command = [&](size_t commands) {
    if (commands > 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a new millisecond each time
    const SlotStatus s = b.slot->status();
    if (commands > 1 && s.phase == last.phase && s.position == last.position) {
      ++unchanged;
      moved_alone += s.changed_ms != last.changed_ms;
    }
    last = s;
  };
  std::string why;
  ASSERT_TRUE(b.slot->Start("SN-1", b.inputs, JobKind::Update, why)) << why;
  EXPECT_EQ(b.Finish()["result"], "ok");
  EXPECT_GT(unchanged, 100) << "too few commands that left the bar as it was";
  EXPECT_EQ(moved_alone, 0) << "the change time moved while nothing shown changed";
}

// Ticks the station as its loop does until no slot is busy (or the limit is up): the units that
// ended.
std::vector<EndedUnit> TickUntilIdle(Station& station,
                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<EndedUnit> ended;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (station.busy() && std::chrono::steady_clock::now() < give_up) {
    for (const EndedUnit& e : station.Tick()) ended.push_back(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ended;
}

// Scans and the page's requests reach the station's slots: a bare unit the first free slot, a
// unit for no free or no such slot refused with why, a stop for the slot named; the ended units
// come back from the ticks.
TEST(Station, ScansAndRequestsReachTheirSlots) {
  TwoSlots f;
  auto& [dir, o, u, inputs, ports] = f;
  u.Script(ports.Add());  // A's unit runs whole; B's is stopped before it connects
  ports.Add();
  Station station(o, JobKind::Update, inputs, {}, ports.Maker());

  ScanTarget started;
  EXPECT_EQ(station.Scan("SN-1", &started), "");
  EXPECT_EQ(started.slot, "A");
  EXPECT_EQ(started.unit_id, "SN-1");
  EXPECT_EQ(station.Scan("b SN-1"), "unit SN-1 is running in slot A now; nothing was started");
  EXPECT_EQ(station.Scan("B SN-2", &started), "");
  EXPECT_EQ(started.slot, "B");
  EXPECT_EQ(station.Scan("SN-3"),
            "no slot is free for unit SN-3: scan it again when one has ended");
  EXPECT_EQ(station.Start("Z", "SN-4", nullptr), "no slot is named Z");
  // The page's box is a scan too: a fixture's label there names no unit.
  EXPECT_EQ(station.Start("B", "b", nullptr),
            "b is a slot's name, not a unit id: scan the unit's label");
  EXPECT_EQ(station.Stop("Z"), "no slot is named Z");
  EXPECT_EQ(station.Stop("B"), "");
  EXPECT_TRUE(station.busy());

  std::vector<EndedUnit> ended = TickUntilIdle(station);
  ASSERT_EQ(ended.size(), 2u);
  std::sort(ended.begin(), ended.end(),
            [](const EndedUnit& a, const EndedUnit& b) { return a.slot < b.slot; });
  EXPECT_EQ(ended[0].unit_id, "SN-1");
  EXPECT_EQ(ended[0].result, SlotState::Pass);
  EXPECT_EQ(ended[1].unit_id, "SN-2");
  EXPECT_EQ(ended[1].result, SlotState::Stopped);
  // B's unit has ended since its box was refused "b": its end is the news, not that scan.
  for (const SlotStatus& s : station.Statuses()) EXPECT_EQ(s.refusal, "") << s.name;
  EXPECT_FALSE(station.all_passed());
  EXPECT_EQ(station.Stop("A"), "slot A has no unit to stop");
  // SN-1 passed: it is never programmed into another unit; SN-2 was stopped and may come again.
  const std::string again = station.Scan("SN-1");
  EXPECT_EQ(again.rfind("unit SN-1 passed at ", 0), 0u) << again;
  EXPECT_NE(again.find(" in slot A; nothing was started"), std::string::npos) << again;
  const std::vector<SlotStatus> slots = station.Statuses();
  EXPECT_EQ(slots[0].passed + slots[1].passed, 1);
  EXPECT_EQ(slots[0].failed + slots[1].failed, 0);
}

// A refused scan shows where it was aimed (the slot its first word names, else the station's
// own line) until that place's next scan, and is a record of its own (slot and port null when it
// named no slot); nothing reaches a device.
TEST(Station, ARefusedScanShowsWhereItWasAimedAndIsARecord) {
  TwoSlots f;
  auto& [dir, o, u, inputs, ports] = f;
  Station station(o, JobKind::Update, inputs, {}, ports.Maker());

  EXPECT_NE(station.Scan("a SN-1 SN-2"), "");
  EXPECT_EQ(station.Statuses()[0].refusal.rfind("not one unit: 'a SN-1 SN-2' has 3 words", 0), 0u);
  EXPECT_EQ(station.refusal(), "") << "a refusal aimed at a slot went to the station's line";
  EXPECT_NE(station.Scan("Z SN-9"), "");
  EXPECT_EQ(station.refusal().rfind("no slot is named Z", 0), 0u) << station.refusal();
  EXPECT_NE(station.Scan("SN-\xE2\x80\x8B"
                         "1"),
            "");
  EXPECT_NE(station.refusal().find("character 4 is U+200B"), std::string::npos)
      << station.refusal();
  EXPECT_EQ(station.Statuses()[1].refusal, "");

  const auto records = test::Records(test::ReadText(o.log_file));
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r["result"], "refused") << r;
    EXPECT_EQ(r["exit"], 1) << r;
    EXPECT_EQ(r["pages_written"], 0) << r;
    EXPECT_TRUE(r["device"]["flash_sha256"].is_null()) << r;
  }
  EXPECT_EQ(records[0]["slot"], "A");
  EXPECT_EQ(records[0]["port"], test::kFakePort);
  EXPECT_TRUE(records[0]["unit_id"].is_null());
  EXPECT_TRUE(records[1]["slot"].is_null());
  EXPECT_TRUE(records[1]["port"].is_null());
  EXPECT_EQ(records[2]["unit_id"],
            "SN-\xE2\x80\x8B"
            "1");
  EXPECT_NE(records[2]["reason"].get<std::string>().find("U+200B"), std::string::npos);
  EXPECT_EQ(test::SchemaErrors(o.log_file), "");

  // The next scan there clears it.
  u.Script(ports.Add());
  EXPECT_EQ(station.Scan("SN-3"), "");
  EXPECT_EQ(station.refusal(), "");
  EXPECT_EQ(station.Statuses()[0].refusal, "");
  TickUntilIdle(station);
  EXPECT_FALSE(station.busy());
}

// The shift's end: the running units finish, no new one starts, and the shift ends failed while
// a unit of the order is left open.
TEST(Station, TheShiftsEndLetsTheRunningUnitsFinishAndStartsNoNewOne) {
  TwoSlots f;
  auto& [dir, o, u, inputs, ports] = f;
  u.Script(ports.Add());
  u.Script(ports.Add(), Update::FailAt::FlashPage10);
  Station station(o, JobKind::Update, inputs, {}, ports.Maker());
  ASSERT_FALSE(station.LoadHistory());
  EXPECT_EQ(station.Scan("A SN-1"), "");
  EXPECT_EQ(station.Scan("B SN-2"), "");
  station.EndShift();
  EXPECT_EQ(station.Scan("SN-3"), "the shift is ending: no new unit starts");
  TickUntilIdle(station);
  EXPECT_EQ(station.counts().units, 2);
  EXPECT_EQ(station.counts().open, 1);
  EXPECT_EQ(station.ExitStatus(), 1) << "SN-2 is left open";
}

// Who runs the units: the operator signed in when a unit started is in its record; with
// require-operator nobody signed in starts nothing; a name that hides characters is refused.
TEST(Station, TheOperatorSignedInIsInEveryRecord) {
  TwoSlots f;
  auto& [dir, o, u, inputs, ports] = f;
  o.require_operator = true;
  u.Script(ports.Add());
  Station station(o, JobKind::Update, inputs, {}, ports.Maker());
  EXPECT_EQ(station.Scan("A SN-1"),
            "nobody is signed in: sign in on the page, or with a line 'operator NAME'");
  EXPECT_EQ(station.Statuses()[0].refusal.rfind("nobody is signed in", 0), 0u)
      << "shown in the tile the scan named";
  EXPECT_NE(station.SignIn("Ann\xE2\x80\x8B"), "");
  EXPECT_NE(station.SignIn("Ann  Lee"), "") << "two spaces";
  EXPECT_EQ(station.operator_name(), "");
  EXPECT_EQ(station.SignIn(" Zo\xC3\xAB Lee "), "");
  EXPECT_EQ(station.operator_name(), "Zo\xC3\xAB Lee");
  EXPECT_EQ(station.Scan("A SN-1"), "");
  EXPECT_EQ(station.SignIn("-"), "") << "signed out while the unit runs";
  TickUntilIdle(station);
  const auto records = test::Records(test::ReadText(o.log_file));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["result"], "refused");
  EXPECT_TRUE(records[0]["operator"].is_null());
  EXPECT_EQ(records[1]["result"], "ok");
  EXPECT_EQ(records[1]["operator"], "Zo\xC3\xAB Lee") << "who was signed in when it started";
  EXPECT_EQ(test::SchemaErrors(o.log_file), "");
}

// A unit SN-1 that failed in slot B after its update began writing, as the station's log and
// backup folder hold it: the backup is the unit as it was, another release and an EEPROM of its
// own.
struct Failure {
  Update old;
  RunRecord record;
  explicit Failure(const TwoSlots& f) {
    old.flash = test::MakeImage(FlashSize, 7);
    old.eeprom = test::MakeImage(EepromSize, 8);
    old.request.all_eeprom = true;
    const std::string flash = f.dir.File("B-SN-1-flash.hex");
    const std::string eeprom = f.dir.File("B-SN-1-eeprom.hex");
    test::WriteText(flash, HexText(old.flash.data(), FlashSize));
    test::WriteText(eeprom, HexText(old.eeprom.data(), EepromSize));
    record.id = "5b0e2a64-3c1d-4f7a-9b2e-1d0c9f8e7a61";
    record.unit_id = "SN-1";
    record.slot = "B";
    record.port = test::kFakePort;
    record.result = SessionResult::Failed;
    record.exit = 1;
    record.reason = "Writing Flash: no reply";
    record.recovery = "switch the unit off and on";
    record.attempt = 1;
    record.backup_flash = {"flash", flash, Sha256Hex(test::ReadText(flash))};
    record.backup_eeprom = {"eeprom", eeprom, Sha256Hex(test::ReadText(eeprom))};
    test::WriteText(f.o.log_file, RecordJson(record) + "\n");
  }
};

// A unit that failed after its update began writing gets its backup back in the slot where it
// failed, checked against the backup's SHA-256 in the failed record: the restore is a record of
// its own, and the unit counts as restored, no longer open.
TEST(Station, AFailedUnitsBackupIsWrittenBackWhereItFailed) {
  TwoSlots f;
  auto& [dir, o, u, inputs, ports] = f;
  const Failure failure(f);
  const Update& old = failure.old;
  const RunRecord& failed = failure.record;
  const std::string& flash = failed.backup_flash.path;
  const std::string flash_text = test::ReadText(flash);

  Station station(o, JobKind::Update, inputs, {}, ports.Maker());
  ASSERT_FALSE(station.LoadHistory());
  ASSERT_EQ(station.open_units().size(), 1u);
  EXPECT_TRUE(station.open_units()[0].restorable);
  EXPECT_EQ(station.Restore("A", "SN-1"), "unit SN-1 failed in slot B: its backup goes back there");
  EXPECT_EQ(station.Restore("", "SN-9"),
            "the log holds no record of unit SN-9: nothing to restore");
  {
    StationOptions no_log = o;
    no_log.log_file.clear();
    Station without(no_log, JobKind::Update, inputs, {}, ports.Maker());
    EXPECT_EQ(without.Restore("", "SN-1").rfind("this station keeps no log", 0), 0u);
  }
  // A backup changed since its record is not written.
  test::WriteText(flash, flash_text + "\n");
  const std::string changed = station.Restore("B", "SN-1");
  EXPECT_NE(changed.find("the backup of unit SN-1 is not as its record has it"), std::string::npos)
      << changed;
  EXPECT_NE(changed.find("not the backup's record's (" + Sha256Hex(flash_text) + ")"),
            std::string::npos)
      << changed;
  test::WriteText(flash, flash_text);

  old.Script(ports.Add());  // the backup's flash, then the whole EEPROM
  EXPECT_EQ(station.Restore("", "SN-1"), "");
  EXPECT_TRUE(station.Statuses()[1].restoring);
  std::vector<EndedUnit> ended = TickUntilIdle(station);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].slot, "B");
  EXPECT_EQ(ended[0].result, SlotState::Restored);
  EXPECT_FALSE(station.Statuses()[1].restorable);
  EXPECT_FALSE(station.Statuses()[1].restoring);
  EXPECT_EQ(station.counts().restored, 1);
  EXPECT_EQ(station.counts().open, 0);
  EXPECT_EQ(station.counts().attempts, 1) << "a restore is no attempt";
  EXPECT_TRUE(station.open_units().empty());
  EXPECT_EQ(station.ExitStatus(), 0) << "no unit is left open";
  EXPECT_EQ(station.Restore("", "SN-1").rfind("unit SN-1 was restored at ", 0), 0u);

  const auto records = test::Records(test::ReadText(o.log_file));
  ASSERT_EQ(records.size(), 6u);  // the failure, three refusals, the restore, a refusal
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(records[i]["mode"], "restore");
    EXPECT_EQ(records[i]["result"], "refused");
  }
  const nlohmann::json& r = records[4];
  EXPECT_EQ(r["mode"], "restore");
  EXPECT_EQ(r["result"], "ok") << r;
  EXPECT_EQ(r["slot"], "B");
  EXPECT_EQ(r["eeprom"], "whole");
  EXPECT_EQ(r["previous"], failed.id) << "the failure it undoes";
  EXPECT_TRUE(r["attempt"].is_null());
  EXPECT_TRUE(r["backup"].is_null());
  EXPECT_EQ(r["files"][0]["path"], flash);
  EXPECT_EQ(r["files"][0]["sha256"], Sha256Hex(flash_text));
  EXPECT_EQ(r["device"]["flash_sha256"], Sha256Hex(old.flash));
  EXPECT_EQ(r["device"]["eeprom_sha256"], Sha256Hex(old.eeprom));
  EXPECT_TRUE(r["firmware"]["name"].is_null()) << "the backup is no release";
  EXPECT_EQ(test::SchemaErrors(o.log_file), "");
}

// Where the units hold their ids, a restore reads the unit's first: another unit in the fixture
// is refused, and nothing of the backup is written to it.
TEST(Station, ARestoreReadsTheUnitsIdFirst) {
  TwoSlots f;
  f.o.unit_id_from = {0x100, 8};
  const Failure failure(f);
  const std::string held("SN-2\0\0\0\0", 8);
  f.ports.Add().ExpectReadEeprom(0x100, 8, reinterpret_cast<const uint8_t*>(held.data()));
  Station station(f.o, JobKind::Update, f.inputs, {}, f.ports.Maker());
  ASSERT_FALSE(station.LoadHistory());
  EXPECT_EQ(station.Restore("B", "SN-1"), "");
  TickUntilIdle(station);
  const auto records = test::Records(test::ReadText(f.o.log_file));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["mode"], "restore");
  EXPECT_EQ(records[1]["result"], "refused");
  EXPECT_NE(records[1]["reason"].get<std::string>().find("holds unit id SN-2, not SN-1"),
            std::string::npos)
      << records[1];
  EXPECT_EQ(station.open_units().size(), 1u) << "still open, and still restorable";
  EXPECT_TRUE(station.open_units()[0].restorable);
}

// The units that passed, as the station's log says at the start: an update that ended ok, and
// nothing else; a torn last line counts as no record and is named.
TEST(UnitHistory, PassedUnitsFromTheLog) {
  test::TempDir dir;
  const std::string log = dir.File("line.jsonl");
  UnitHistory none;
  EXPECT_FALSE(none.Load(log)) << "a log not there yet holds no unit";
  test::WriteText(log,
                  R"({"mode":"update","result":"ok","unit_id":"SN-1","slot":"A","ended":"T1"})"
                  "\n"
                  R"({"mode":"update","result":"failed","unit_id":"SN-2","slot":"B","ended":"T2"})"
                  "\n"
                  R"({"mode":"verify","result":"ok","unit_id":"SN-3","slot":"A","ended":"T3"})"
                  "\n"
                  R"({"mode":"update","result":"ok","unit_id":"SN-4","sl)");
  UnitHistory h;
  EXPECT_FALSE(h.Load(log));
  EXPECT_EQ(h.Passed("SN-1"), "at T1 in slot A");
  EXPECT_EQ(h.Passed("SN-2"), "");
  EXPECT_EQ(h.Passed("SN-3"), "");
  EXPECT_EQ(h.Passed("SN-4"), "");
  EXPECT_EQ(h.torn(), log + ":4");
}

// Each record says which attempt it is for its unit and which record came before it, from the
// log at the start and from what was written since; a refused scan is no attempt but is the
// unit's last record.
TEST(UnitHistory, AttemptsAndPreviousRecordsOfAUnit) {
  test::TempDir dir;
  const std::string log = dir.File("line.jsonl");
  test::WriteText(log,
                  R"({"id":"i1","mode":"update","result":"failed","unit_id":"SN-1","ended":"T1"})"
                  "\n"
                  R"({"id":"i2","mode":"update","result":"refused","unit_id":"SN-1","ended":"T2"})"
                  "\n"
                  R"({"id":"i3","mode":"update","result":"stopped","unit_id":"SN-1","ended":"T3"})"
                  "\n"
                  R"({"id":"i4","mode":"update","result":"ok","unit_id":"SN-2","ended":"T4"})"
                  "\n");
  UnitHistory h;
  ASSERT_FALSE(h.Load(log));
  RunRecord next;
  next.unit_id = "SN-1";
  next.result = SessionResult::Ok;
  h.Link(next);
  EXPECT_EQ(next.attempt, 3) << "two attempts before it, the refusal none";
  EXPECT_EQ(next.previous, "i3");
  next.id = "i5";
  h.Note(next);

  RunRecord refused;
  refused.unit_id = "SN-1";
  refused.result = SessionResult::Refused;
  h.Link(refused);
  EXPECT_EQ(refused.attempt, 0);
  EXPECT_EQ(refused.previous, "i5");
  EXPECT_NE(h.Passed("SN-1"), "") << "the update that was noted passed";

  RunRecord first;
  first.unit_id = "SN-9";
  h.Link(first);
  EXPECT_EQ(first.attempt, 1);
  EXPECT_EQ(first.previous, "");
  RunRecord anonymous;
  h.Link(anonymous);
  EXPECT_EQ(anonymous.attempt, 0) << "a run without a unit id is no unit's attempt";
}

// With duplicates allowed, a unit that passed before is started again.
TEST(Station, DuplicatesAllowedStartAgain) {
  test::TempDir dir;
  StationOptions o;
  o.log_file = dir.File("line.jsonl");
  o.slots = {{"A", test::kFakePort}};
  test::WriteText(o.log_file,
                  R"({"mode":"update","result":"ok","unit_id":"SN-1","slot":"A","ended":"T1"})"
                  "\n");
  CheckedInputs inputs;
  for (const bool allow : {false, true}) {
    o.allow_duplicates = allow;
    Station station(o, JobKind::Update, inputs, {}, [] {
      auto port = std::make_unique<ExpectedPort>();
      port->ExpectSession(test::kFakePort);
      return std::unique_ptr<Port>(std::move(port));
    });
    ASSERT_FALSE(station.LoadHistory());
    const std::string why = station.Scan("SN-1");
    if (!allow) {
      EXPECT_NE(why.find("passed at T1 in slot A"), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(why, "");
    station.StopAll();  // before it connects: the fake sees the probe and the close only
    TickUntilIdle(station, std::chrono::seconds(20));
    EXPECT_FALSE(station.busy());
  }
}

}  // namespace
}  // namespace kelvo::station
