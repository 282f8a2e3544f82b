// The production layer's checks, in process: what they refuse, and how they say it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "production/checks.h"
#include "production/shift_counts.h"
#include "production/station_file.h"
#include "tests/support/files.h"

namespace kelvo::production {
namespace {

// A folder that someone else may change, anywhere above the records or the backups, is refused
// at the start: a link swapped in there would make the station append to any file of its user's.
TEST(StationOutputs, FoldersOthersMayChangeAndFifosAreRefused) {
  test::TempDir dir;
  const std::string records = dir.File("records");
  const std::string below = records + "/line";
  ASSERT_EQ(::mkdir(records.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(below.c_str(), 0755), 0);
  DeviceOptions o;
  o.log_file = below + "/line.jsonl";
  o.backup_dir = below;
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;
    bool refused;
  };
  const Case cases[] = {
      {"only this user writes", 0755, false, false},
      {"its group writes (setgid)", 02775, false, true},
      {"everyone writes", 0777, false, true},
      {"everyone writes, sticky", 01777, false, false},
      {"another user owns it", 0755, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(records.c_str(), c.mode), 0);
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a folder away
    ASSERT_EQ(::chown(records.c_str(), c.other_owner ? test::kPlainUid : ::geteuid(), -1), 0);
    for (const bool log : {true, false}) {
      DeviceOptions one = o;
      (log ? one.backup_dir : one.log_file).clear();
      Faults faults;
      EXPECT_EQ(CheckStationOutputs(one, faults), !c.refused) << faults.Joined();
      if (c.refused) {
        ASSERT_EQ(faults.found.size(), 1u);
        EXPECT_EQ(faults.found[0].kind, FaultKind::Output);
        EXPECT_EQ(faults.found[0].subject, records);
        EXPECT_EQ(faults.Joined(), std::string(log ? "the log" : "the backups") +
                                       " would go below " + records +
                                       ", which another user may change (a link swapped in "
                                       "there would redirect them): give a folder only this "
                                       "user and root may write");
      }
    }
  }
  ASSERT_EQ(::chown(records.c_str(), ::geteuid(), -1), 0);
  ASSERT_EQ(::chmod(records.c_str(), 0755), 0);

  // A FIFO takes no records: its reader may go away and hold the station.
  DeviceOptions fifo;
  fifo.log_file = dir.File("records.fifo");
  ASSERT_EQ(::mkfifo(fifo.log_file.c_str(), 0600), 0);
  Faults faults;
  EXPECT_FALSE(CheckStationOutputs(fifo, faults));
  EXPECT_NE(faults.Joined().find("is a FIFO"), std::string::npos) << faults.Joined();
}

// Which unit ids a line takes: without a pattern, printable ASCII; with one, the pattern decides,
// but never a blank, a control, an invisible format character (that makes two ids look alike)
// or a byte that is not UTF-8. Each refusal names what it refuses.
TEST(UnitIds, ThePatternDecidesButNeverLetsInvisibleCharacters) {
  struct Case {
    const char* pattern;
    std::string id;
    const char* refusal;  // "" when taken
  } cases[] = {
      {"", "SN-0042", ""},
      {"", "caf\xC3\xA9", "character 4 is U+00E9; a unit id is printable ASCII"},
      {"", std::string(129, 'A'), "up to 128 characters"},
      {"SN-[0-9]{4}", "SN-0042", ""},
      {"SN-[0-9]{4}", "SN-42", "does not match the unit-id pattern SN-[0-9]{4}"},
      {"SN-[0-9]{4}", "SN-00421", "does not match"},  // whole, not a part
      {"caf.+", "caf\xC3\xA9", ""},
      {".+", "SN-0042\xE2\x80\x8B", "character 8 is U+200B, a blank, control or invisible"},
      {".+",
       "SN-\xE2\x80\xAE"
       "2400",
       "character 4 is U+202E"},
      {".+",
       "SN\xC2\xA0"
       "1",
       "character 3 is U+00A0"},
      {".+", "SN 1", "character 3 is U+0020"},
      {".+", "\xEF\xBB\xBFSN-1", "character 1 is U+FEFF"},
      {".+", "SN-\xFF", "character 4 is the byte 0xFF, which is not UTF-8"},
      {".+", "SN-\xC3", "not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.id);
    DeviceOptions o;
    o.unit_id_pattern = c.pattern;
    const auto why = UnitIdRefusal(o, c.id);
    if (*c.refusal == '\0') {
      EXPECT_FALSE(why) << why->text;
    } else {
      ASSERT_TRUE(why);
      EXPECT_EQ(why->kind, FaultKind::Unit);
      EXPECT_EQ(why->subject, c.id);
      EXPECT_NE(why->text.find(c.refusal), std::string::npos) << why->text;
    }
  }
  EXPECT_FALSE(UnitIdPatternFault("SN-[0-9]+"));
  ASSERT_TRUE(UnitIdPatternFault("SN-["));
  EXPECT_NE(UnitIdPatternFault("SN-[")->text.find("is not a regular expression"),
            std::string::npos);
  ASSERT_TRUE(UnitIdPatternFault(""));
  EXPECT_EQ(UnitIdPatternFault("")->text, "is empty");
}

// The backup that brings a failed unit back: that of its first failure that wrote to it, until
// it passes or is restored; none when it was written to before a backup was taken, or when its
// failures wrote nothing. Read from the log's JSON, as a restarted station reads it.
TEST(UnitHistory, TheBackupThatBringsAUnitBack) {
  struct Line {
    const char* mode;
    const char* result;
    bool wrote;          // the failure began writing: it has a recovery
    const char* backup;  // the backup's name, "" for none
  };
  struct Case {
    const char* name;
    std::vector<Line> lines;
    const char* backup;  // the one to restore, "" for none
    const char* why;     // else why not
  };
  const Case cases[] = {
      {"a failure that wrote", {{"update", "failed", true, "b1"}}, "b1", ""},
      {"a stop that wrote", {{"update", "stopped", true, "b1"}}, "b1", ""},
      {"two failures: the first one's backup",
       {{"update", "failed", true, "b1"}, {"update", "failed", true, "b2"}},
       "b1",
       ""},
      {"a failure that wrote nothing first",
       {{"update", "failed", false, "b1"}, {"update", "failed", true, "b2"}},
       "b2",
       ""},
      {"a failed restore leaves the backup",
       {{"update", "failed", true, "b1"}, {"restore", "failed", true, ""}},
       "b1",
       ""},
      {"restored, then a new failure",
       {{"update", "failed", true, "b1"},
        {"restore", "ok", false, ""},
        {"update", "failed", true, "b3"}},
       "b3",
       ""},
      {"written before any backup",
       {{"update", "failed", true, ""}, {"update", "failed", true, "b2"}},
       "",
       "unit SN-1 was written to before any backup of it was taken: no backup holds it as it was"},
      {"passed since",
       {{"update", "failed", true, "b1"}, {"update", "ok", false, "b2"}},
       "",
       "unit SN-1 has no failure that wrote to it: nothing to restore"},
      {"a failure that wrote nothing",
       {{"update", "failed", false, "b1"}},
       "",
       "unit SN-1 has no failure that wrote to it: nothing to restore"},
      {"a refused scan is no failure",
       {{"update", "refused", false, ""}},
       "",
       "unit SN-1 has no failure that wrote to it: nothing to restore"},
      {"restored",
       {{"update", "failed", true, "b1"}, {"restore", "ok", false, ""}},
       "",
       "unit SN-1 was restored at T2: nothing more to restore"},
      {"no record", {}, "", "the log holds no record of unit SN-1: nothing to restore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string text;
    int n = 0;
    for (const Line& l : c.lines) {
      ++n;
      const std::string b = l.backup;
      text += std::string("{\"id\":\"id-") + std::to_string(n) + "\",\"mode\":\"" + l.mode +
              "\",\"result\":\"" + l.result + "\",\"unit_id\":\"SN-1\",\"slot\":\"B\"," +
              "\"port\":\"/dev/ttyUSB1\",\"ended\":\"T" + std::to_string(n) +
              "\",\"recovery\":" + (l.wrote ? "\"switch it off and on\"" : "null") +
              ",\"backup\":" +
              (b.empty() ? std::string("null")
                         : "{\"flash\":{\"path\":\"" + b + "-flash.hex\",\"sha256\":\"f" + b +
                               "\"},\"eeprom\":{\"path\":\"" + b + "-eeprom.hex\",\"sha256\":\"e" +
                               b + "\"},\"phases\":[]}") +
              "}\n";
    }
    test::WriteText(dir.File("line.jsonl"), text);
    UnitHistory units;
    ASSERT_FALSE(units.Load(dir.File("line.jsonl")));
    Fault why;
    const Restorable* r = units.Restore("SN-1", why);
    if (std::string(c.backup).empty()) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(why.text, c.why);
      EXPECT_EQ(why.kind, FaultKind::Unit);
      continue;
    }
    ASSERT_NE(r, nullptr) << why.text;
    EXPECT_EQ(r->flash.path, std::string(c.backup) + "-flash.hex");
    EXPECT_EQ(r->flash.sha256, std::string("f") + c.backup);
    EXPECT_EQ(r->eeprom.path, std::string(c.backup) + "-eeprom.hex");
    EXPECT_EQ(r->eeprom.sha256, std::string("e") + c.backup);
    EXPECT_EQ(r->slot, "B");
    EXPECT_EQ(r->port, "/dev/ttyUSB1");
    // The failure whose backup it is: the record a restore names as its previous.
    const std::string failed = r->failed_id;
    EXPECT_EQ(failed, std::string(c.backup) == "b1" ? "id-1" : "id-" + std::to_string(n));
  }
}

// A record names the backup's files once the backup began, saved or not; a run that never got
// that far (its port did not open, its unit was refused) took none and names none.
TEST(SessionRecords, NameTheBackupOnlyOnceItBegan) {
  const BackupFiles backup{"/b/x-flash.hex", "/b/x-eeprom.hex"};
  SessionReport refused;
  refused.result = SessionResult::Refused;
  EXPECT_EQ(SessionRecord({}, JobKind::Update, "/dev/ttyUSB0", "SN-1", &backup, {}, refused)
                .backup_flash.path,
            "");
  SessionReport failed_in_backup;
  failed_in_backup.opened = failed_in_backup.connected = true;
  failed_in_backup.backup_phases = {{Phase::ReadingFlash, PhaseOutcome::Failed}};
  const RunRecord r =
      SessionRecord({}, JobKind::Update, "/dev/ttyUSB0", "SN-1", &backup, {}, failed_in_backup);
  EXPECT_EQ(r.backup_flash.path, backup.flash);
  EXPECT_EQ(r.backup_eeprom.path, backup.eeprom);
  EXPECT_EQ(r.backup_flash.sha256, "") << "nothing was saved";
}

// A record as the log gives it, of the fields the counts read.
LoggedRecord Logged(std::string id, std::string mode, std::string result, std::string unit,
                    std::string slot, std::string reason, std::string recovery, std::string ended,
                    std::string order, std::string station_file) {
  LoggedRecord r;
  r.id = std::move(id);
  r.mode = ModeFromWord(mode);
  r.result = ResultFromWord(result);
  r.unit_id = std::move(unit);
  r.slot = std::move(slot);
  r.reason = std::move(reason);
  r.recovery = std::move(recovery);
  r.ended = std::move(ended);
  r.work_order = std::move(order);
  r.station_file = std::move(station_file);
  return r;
}

// Units, not attempts, for the work order alone: a retest that passed counts once, passed but
// not first time; a unit whose last attempt failed or was stopped is open until it is restored;
// refusals, other orders and other jobs count nothing. The log gives the same at a restart.
TEST(ShiftCounts, UnitsNotAttemptsAndTheUnitsStillOpen) {
  test::TempDir dir;
  const std::string log = dir.File("line.jsonl");
  struct Line {
    const char* unit;
    const char* slot;
    const char* mode;
    const char* result;
    const char* order;
  } lines[] = {
      {"SN-1", "A", "update", "ok", "WO-1"},      {"SN-2", "B", "update", "failed", "WO-1"},
      {"SN-3", "C", "update", "failed", "WO-1"},  {"SN-2", "B", "update", "ok", "WO-1"},
      {"SN-4", "D", "update", "stopped", "WO-1"}, {"SN-5", "A", "update", "refused", "WO-1"},
      {"SN-6", "A", "update", "ok", "WO-2"},      {"SN-1", "A", "verify", "failed", "WO-1"},
  };
  std::string text;
  int minute = 10;
  for (const Line& l : lines) {
    text += std::string("{\"mode\":\"") + l.mode + "\",\"result\":\"" + l.result +
            "\",\"unit_id\":\"" + l.unit + "\",\"slot\":\"" + l.slot +
            "\",\"reason\":\"why\",\"ended\":\"T" + std::to_string(minute++) +
            "\",\"fields\":{\"work-order\":\"" + l.order + "\"}}\n";
  }
  test::WriteText(log, text);
  ShiftCounts counts(RecordMode::Update, "WO-1", "");
  ASSERT_FALSE(counts.Load(log));
  const UnitCounts shift = counts.Shift();
  EXPECT_EQ(shift.units, 4);
  EXPECT_EQ(shift.passed, 2);
  EXPECT_EQ(shift.failed, 2);
  EXPECT_EQ(shift.open, 2);
  EXPECT_EQ(shift.restored, 0);
  EXPECT_EQ(shift.attempts, 5);
  EXPECT_EQ(shift.first_pass_yield(), 0.25);
  EXPECT_EQ(shift.final_yield(), 0.5);
  const UnitCounts b = counts.Slot("B");
  EXPECT_EQ(b.units, 1);
  EXPECT_EQ(b.passed, 1);
  EXPECT_EQ(b.attempts, 2);
  EXPECT_EQ(b.first_pass_yield(), 0.0);
  EXPECT_EQ(counts.Slot("Z").final_yield(), std::nullopt) << "no units, no yield";
  std::vector<std::string> open;
  for (const OpenUnit& u : counts.OpenUnits()) open.push_back(u.unit_id + " " + u.slot);
  EXPECT_EQ(open, (std::vector<std::string>{"SN-3 C", "SN-4 D"}));

  // A restore closes a unit (it stays failed); a new attempt that passes makes it passed.
  counts.Note(Logged("", "restore", "ok", "SN-3", "C", "", "", "T20", "WO-1", ""));
  EXPECT_EQ(counts.Shift().restored, 1);
  EXPECT_EQ(counts.Shift().open, 1);
  counts.Note(Logged("", "update", "ok", "SN-4", "A", "", "", "T21", "WO-1", ""));
  EXPECT_EQ(counts.Shift().passed, 3);
  EXPECT_EQ(counts.Shift().open, 0);
  EXPECT_EQ(counts.Shift().units, 4);
  // A restored unit tried again and failed again is open again.
  counts.Note(Logged("", "update", "failed", "SN-3", "C", "no reply", "switch the unit off and on",
                     "T22", "WO-1", ""));
  EXPECT_EQ(counts.Shift().restored, 0);
  EXPECT_EQ(counts.Shift().open, 1);
  ASSERT_EQ(counts.OpenUnits().size(), 1u);
  EXPECT_EQ(counts.OpenUnits()[0].reason, "no reply");
  EXPECT_EQ(counts.OpenUnits()[0].recovery, "switch the unit off and on");

  // Without a work order, the records of this station file count.
  ShiftCounts by_file(RecordMode::Update, "", "/srv/line.toml");
  by_file.Note(Logged("", "update", "ok", "SN-1", "A", "", "", "T1", "", "/srv/line.toml"));
  by_file.Note(Logged("", "update", "ok", "SN-2", "A", "", "", "T2", "", "/srv/other.toml"));
  EXPECT_EQ(by_file.Shift().units, 1);
}

// Every refusal before a run says what kind of thing it is about, which path or port, and where
// the system refused, its error; the exit status follows from the kinds.
TEST(Faults, EachRefusalNamesItsKindItsSubjectAndTheSystemsError) {
  test::TempDir dir;
  const std::string good = dir.File("good.hex");
  const std::string cut = dir.File("cut.hex");  // no end-of-file record: a warning
  test::WriteText(good, ":0100000000FF\n:00000001FF\n");
  test::WriteText(cut, ":0100000000FF\n");
  const std::string missing = dir.File("missing.hex");
  DeviceOptions o;
  o.all_eeprom = true;
  o.flash = missing;
  o.eeprom = good;
  CheckedInputs inputs;
  Faults faults;
  EXPECT_FALSE(PrepareInputs(o, inputs, faults));
  ASSERT_EQ(faults.found.size(), 1u) << faults.Joined();
  EXPECT_EQ(faults.found[0].kind, FaultKind::Input);
  EXPECT_EQ(faults.found[0].subject, missing);
  EXPECT_EQ(faults.found[0].system.error_number, ENOENT);
  EXPECT_EQ(faults.found[0].system.code, static_cast<unsigned long>(ENOENT));
  EXPECT_EQ(faults.found[0].text, missing + ": " + FileErrorText(ENOENT));
  EXPECT_EQ(faults.ExitStatus(), kExitFailed);

  // A warning refuses the file, with how to go on; --force lets it through as a warning.
  o.flash = cut;
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "no --force");
    o.force = force;
    Faults warned;
    std::vector<std::string> said;
    warned.out = [&said](const std::string& text) { said.push_back(text); };
    EXPECT_EQ(PrepareInputs(o, inputs, warned), force);
    ASSERT_EQ(warned.found.size(), force ? 1u : 2u) << warned.Joined();
    EXPECT_EQ(warned.found[0].warning, force);
    EXPECT_EQ(warned.found[0].subject, cut);
    EXPECT_EQ(warned.found[0].system.error_number, 0);
    EXPECT_EQ(warned.Refused(), !force);
    EXPECT_EQ(warned.ExitStatus(), force ? kExitOk : kExitFailed);
    EXPECT_EQ(said.size(), warned.found.size()) << "each is said as it is found";
    if (!force) {
      EXPECT_EQ(said.back(), "fix the file, or give --force to go on all the same");
    }
    EXPECT_EQ(inputs.forced_warning, force);
  }

  // The log in a folder that is not there: the system's error, about the log.
  o.log_file = dir.File("no/such/line.jsonl");
  Faults log;
  EXPECT_FALSE(CheckLog(o, JobKind::Update, nullptr, log));
  ASSERT_EQ(log.found.size(), 1u);
  EXPECT_EQ(log.found[0].kind, FaultKind::Output);
  EXPECT_EQ(log.found[0].subject, o.log_file);
  EXPECT_EQ(log.found[0].system.error_number, ENOENT);

  // One port given twice, once through a link: about the second as it was given.
  const std::string port = dir.File("port");
  test::WriteText(port, "");
  ASSERT_EQ(::symlink(port.c_str(), dir.File("link").c_str()), 0);
  std::vector<std::string> ports;
  Faults twice;
  EXPECT_FALSE(ResolvePorts({port, dir.File("link")}, ports, twice));
  ASSERT_EQ(twice.found.size(), 1u);
  EXPECT_EQ(twice.found[0].kind, FaultKind::Port);
  EXPECT_EQ(twice.found[0].subject, dir.File("link"));

  // A unit id the rules refuse, and per-unit bytes it does not fit.
  o.unit_bytes = {EepromPut{0x40, 4, true, "{unit_id}", {}}};
  for (const char* id : {"SN 1", "SN-12345"}) {
    SCOPED_TRACE(id);
    Faults unit;
    EXPECT_FALSE(CheckUnitId(o, id, unit));
    ASSERT_EQ(unit.found.size(), 1u);
    EXPECT_EQ(unit.found[0].kind, FaultKind::Unit);
    EXPECT_EQ(unit.found[0].subject, id);
  }

  // The worst refusal decides the exit status: usage over a failure; a warning counts for none.
  Faults mixed;
  Fault forced = MakeFault(FaultKind::Input, good, "forced");
  forced.warning = true;
  mixed.Add(forced);
  EXPECT_EQ(mixed.ExitStatus(), kExitOk);
  mixed.Add(MakeFault(FaultKind::Port, "/dev/ttyUSB0", "not there"));
  EXPECT_EQ(mixed.ExitStatus(), kExitFailed);
  mixed.Add(MakeFault(FaultKind::Usage, "", "no slot"));
  mixed.Add(MakeFault(FaultKind::Unit, "SN-1", "taken"));
  EXPECT_EQ(mixed.ExitStatus(), kExitUsage);
  EXPECT_EQ(mixed.Joined(), "forced; not there; no slot; taken");
}

// A station file gives each option of the command with where it stands (so that a value the
// option refuses is named there), its paths made whole, flags set false left out; a file it
// cannot read is a usage fault with the system's error.
TEST(StationFileReader, GivesEachSettingWithItsLine) {
  test::TempDir dir;
  const std::string path = dir.File("line.toml");
  test::WriteText(path,
                  "flash = \"f.hex\"\nforce = true\nall-eeprom = false\n"
                  "[write]\nwait-s = 5\n[verify]\nwait-s = 6\n"
                  "[[slot]]\nname = \"A\"\nport = \"/dev/ttyUSB0\"\n");
  const KeyUseOf use_of = [](const std::string&, const std::string& key) {
    if (key == "force" || key == "all-eeprom") return KeyUse::Flag;
    return key == "flash" || key == "wait-s" ? KeyUse::Value : KeyUse::Unknown;
  };
  StationFileValues v;
  const auto fault = ReadStationFile(path, "write", use_of, v);
  ASSERT_FALSE(fault) << fault->text;
  ASSERT_EQ(v.settings.size(), 3u);
  EXPECT_EQ(v.settings[0].key, "flash");
  EXPECT_EQ(v.settings[0].values, std::vector<std::string>{dir.File("f.hex")});
  EXPECT_EQ(v.settings[0].where, path + ":1: ");
  EXPECT_EQ(v.settings[1].key, "force");
  EXPECT_EQ(v.settings[1].use, KeyUse::Flag);
  EXPECT_EQ(v.settings[2].key, "wait-s");
  EXPECT_EQ(v.settings[2].values, std::vector<std::string>{"5"}) << "write's table, not verify's";
  EXPECT_EQ(v.settings[2].where, path + ":5: ");
  ASSERT_EQ(v.slots.size(), 1u);
  EXPECT_EQ(v.slots[0].port, "/dev/ttyUSB0");
  EXPECT_EQ(v.sha256.size(), 64u);

  StationFileValues none;
  const auto missing = ReadStationFile(dir.File("none.toml"), "write", use_of, none);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, FaultKind::Usage);
  EXPECT_EQ(missing->subject, dir.File("none.toml"));
  EXPECT_EQ(missing->system.error_number, ENOENT);
  EXPECT_EQ(ExitStatusOf(*missing), kExitUsage);
}

}  // namespace
}  // namespace kelvo::production
