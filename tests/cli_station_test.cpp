// kelvo-flash as a production station sets it up: a station file, pinned firmware digests,
// unit serial numbers in the records, one slot per port, and a backup before an update.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "hex/hex_file.h"
#include "tests/support/files.h"
#include "tests/support/records.h"
#include "tests/support/sim_process.h"

namespace kelvo {
namespace {

using test::ReadText;
using test::RunProgram;
using test::SimProcess;

// Runs the real kelvo-flash program against simulated devices and judges each run by what it
// leaves behind: exit status, messages, JSON records in the log, and the image the simulator held
// at the end. Each test makes its own Files, a folder with a matching flash.hex and eeprom.hex, so
// no state passes between tests. Within a test the order matters: records add up in one log from
// run to run and are picked by index, and a simulator is stopped before the image it saves is
// loaded.
const std::string kFlash = test::FlashProgram();

struct Files : test::UpdateFiles {
  Files() : UpdateFiles(61, 62) {}
  // Hashes the file's text as stored, with its record marks and line ends, not the image decoded
  // from it. The digest options compare the same thing: the value pinned in the station file below
  // has to match for that run to pass.
  std::string Sha256(const std::string& name) const {
    const std::string text = ReadText(File(name));
    return Sha256Hex(text);
  }
};

// Two slots from one station file; the command line overrides a key of the file.
TEST(CliStation, StationFileRunsEverySlot) {
  Files f;
  SimProcess a, b;
  test::WriteText(f.File("station.toml"),
                  "# line 3, two slots\n"
                  "port = [\"" +
                      a.path() + "\", \"" + b.path() +
                      "\"]\n"
                      "flash = \"" +
                      f.File("flash.hex") +
                      "\"\n"
                      "eeprom = \"" +
                      f.File("eeprom.hex") +
                      "\"\n"
                      "flash-sha256 = \"" +
                      f.Sha256("flash.hex") +
                      "\"\n"
                      "log = \"" +
                      f.File("runs.jsonl") +
                      "\"\n"
                      "progress = \"none\"\n"
                      "all-eeprom = true\n"
                      "unit-id = \"from-the-file\"\n");
  // The two ids take the place of the file's single unit-id. Were they added to it, there would be
  // three ids for two ports, and the run would be refused like the one-id run below.
  const auto r = RunProgram({kFlash, "write", "--config", f.File("station.toml"), "--unit-id",
                             "SN-0042", "--unit-id", "SN-0043"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto records = test::Records(ReadText(f.File("runs.jsonl")));
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Records are taken by index, so this also demands that the log follows the order of the port
    // list, whichever slot is done first.
    EXPECT_EQ(records[i]["unit_id"], i == 0 ? "SN-0042" : "SN-0043") << "in the ports' order";
    EXPECT_EQ(records[i]["port"], i == 0 ? a.path() : b.path());
    // Comes from all-eeprom = true in the station file: overriding one key on the command line
    // leaves the file's other keys in force.
    EXPECT_EQ(records[i]["eeprom"], "whole");
    EXPECT_EQ(records[i]["pages_written"], 512);
  }
  // One unit id for two ports names no unit.
  const auto one =
      RunProgram({kFlash, "write", "--config", f.File("station.toml"), "--unit-id", "SN-0042"});
  // In these tests status 2 means the command line or station file itself is wrong, and 1 means a
  // run that was refused or failed.
  EXPECT_EQ(one.status, 2);
  EXPECT_NE(one.err.find("--unit-id is given once per port"), std::string::npos) << one.err;
  // One id for two units: refused before either is touched, with a record for each port.
  const auto twice = RunProgram({kFlash, "write", "--config", f.File("station.toml"), "--unit-id",
                                 "SN-9", "--unit-id", "SN-9"});
  EXPECT_EQ(twice.status, 1) << twice.err;
  EXPECT_NE(twice.err.find("--unit-id SN-9 is given for two ports (" + a.path() + " and " +
                           b.path() + "): one unit, one id"),
            std::string::npos)
      << twice.err;
  const auto all = test::Records(ReadText(f.File("runs.jsonl")));
  // Two records from the first run and two from the duplicate id. The run with a single id, which
  // ended with status 2, added none.
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 2; i < 4; ++i) EXPECT_EQ(all[i]["result"], "refused");

  // If the misspelt key were merely ignored, the run would lack a port and could fail for that
  // reason instead, so the message is checked as well as the status.
  test::WriteText(f.File("typo.toml"), "prot = \"/dev/ttyUSB0\"\n");
  const auto typo = RunProgram({kFlash, "write", "--config", f.File("typo.toml"), "--flash",
                                f.File("flash.hex"), "--eeprom", f.File("eeprom.hex")});
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.err.find("unknown key 'prot'"), std::string::npos) << typo.err;
}

// The wrong firmware on a line is a recall: a digest that differs is refused before the device.
TEST(CliStation, PinnedDigestsAreCheckedBeforeTheDevice) {
  Files f;
  SimProcess sim({"--verbose"});
  // 64 hex digits is the length of a SHA-256, so this value is well formed and can fail only in
  // the comparison. The "12ab" further down is too short to be a digest at all, hence status 2
  // there and 1 here.
  const std::string wrong(64, 'a');
  const auto r = RunProgram({kFlash, "write", "-p", sim.path(), "--flash", f.File("flash.hex"),
                             "--eeprom", f.File("eeprom.hex"), "--eeprom-sha256", wrong});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("eeprom.hex: SHA-256 is " + f.Sha256("eeprom.hex") +
                       ", not the --eeprom-sha256 given"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(sim.Log().find("probe"), std::string::npos) << "the device was touched";
  const auto bad = RunProgram({kFlash, "verify", "-p", sim.path(), "--flash", f.File("flash.hex"),
                               "--eeprom", f.File("eeprom.hex"), "--flash-sha256", "12ab"});
  EXPECT_EQ(bad.status, 2) << bad.err;
}

// One port given twice, also through a link, would fail as "held by another program": itself.
TEST(CliStation, TheSamePortTwiceIsRefused) {
  Files f;
  SimProcess sim({"--verbose"});
  // The link has a different name from the port it leads to, so comparing the two arguments as
  // text would miss the duplicate.
  std::filesystem::create_symlink(sim.path(), f.File("slot-1"));
  for (const std::string& second : {sim.path(), f.File("slot-1")}) {
    const auto r = RunProgram({kFlash, "write", "-p", sim.path(), "-p", second, "--flash",
                               f.File("flash.hex"), "--eeprom", f.File("eeprom.hex")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the same port is given twice"), std::string::npos) << r.err;
  }
  const auto r = RunProgram({kFlash, "write", "-p", "usb:no-such-serial", "--flash",
                             f.File("flash.hex"), "--eeprom", f.File("eeprom.hex")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("usb:no-such-serial: no such adapter is plugged in"), std::string::npos)
      << r.err;
  // One check covers all three runs, as the simulator and its log live through the whole test.
  EXPECT_EQ(sim.Log().find("probe"), std::string::npos) << "the device was touched";
}

// write --backup reads the old firmware into a new pair of files first; the record names them.
// A backup that fails leaves the device as it was.
TEST(CliStation, BackupBeforeTheUpdate) {
  Files f;
  // Must differ from the new image in f.flash, or a backup taken after the update would look the
  // same as one taken before it.
  const std::vector<uint8_t> old_flash = test::MakeImage(FlashSize, 99);
  ASSERT_EQ(WriteHexFile(old_flash.data(), f.File("old.hex"), FlashSize), HexResult::Ok);
  std::filesystem::create_directory(f.File("backups"));
  {
    SimProcess sim({"--flash", f.File("old.hex"), "--save-flash", f.File("device.hex")});
    const auto r = RunProgram({kFlash, "write", "-p", sim.path(), "--flash", f.File("flash.hex"),
                               "--eeprom", f.File("eeprom.hex"), "--backup", f.File("backups"),
                               "--log", f.File("runs.jsonl")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The backup's last step stands directly before the update's first one in the output, which
    // proves that both backup files were written before the update began.
    EXPECT_NE(r.out.find("Writing EEPROM file... Ok!\nReading Flash File... Ok!"),
              std::string::npos)
        << r.out;
    sim.Stop();
    EXPECT_EQ(test::LoadImage(f.File("device.hex"), FlashSize), f.flash);
  }
  std::vector<std::string> saved;
  for (const auto& e : std::filesystem::directory_iterator(f.File("backups"))) {
    saved.push_back(e.path().string());
  }
  // A directory is listed in no fixed order. Both names share their beginning, so sorting puts
  // "-eeprom.hex" at index 0 and "-flash.hex" at index 1, which the checks below rely on.
  std::sort(saved.begin(), saved.end());
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_NE(saved[0].find("-eeprom.hex"), std::string::npos);
  EXPECT_NE(saved[1].find("-flash.hex"), std::string::npos);
  EXPECT_EQ(test::LoadImage(saved[1], FlashSize), old_flash);
  const auto records = test::Records(ReadText(f.File("runs.jsonl")));
  ASSERT_EQ(records.size(), 1u);
  const auto& backup = records[0]["backup"];
  EXPECT_EQ(backup["flash"]["path"], saved[1]);
  // The recorded digest covers the backup file's text, so it can be checked again later without
  // decoding the file.
  EXPECT_EQ(backup["flash"]["sha256"], Sha256Hex(ReadText(saved[1])));
  EXPECT_EQ(backup["eeprom"]["sha256"], Sha256Hex(ReadText(saved[0])));
  EXPECT_EQ(backup["phases"].size(), 4u);
  // The backup's four phases stay in its own list. The record's main list goes from waiting
  // straight to the update's first phase.
  EXPECT_EQ(records[0]["phases"][0]["phase"], "waiting");
  EXPECT_EQ(records[0]["phases"][1]["phase"], "reading_flash_file") << "the update's own phases";
  EXPECT_EQ(test::SchemaErrors(f.File("runs.jsonl")), "");

  // The backup's read fails half-way: nothing is written. (Another folder: a backup of a port
  // of the same name within the same second would rightly be refused as existing.)
  std::filesystem::create_directory(f.File("more-backups"));
  // A backup takes some 640 commands, so the 100th falls well inside its reading, before a command
  // that writes could be sent.
  SimProcess failing(
      {"--flash", f.File("old.hex"), "--save-flash", f.File("device2.hex"), "--fail-at", "100"});
  const auto r = RunProgram({kFlash, "write", "-p", failing.path(), "--flash", f.File("flash.hex"),
                             "--eeprom", f.File("eeprom.hex"), "--backup", f.File("more-backups")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the backup failed: nothing was written to the device"), std::string::npos)
      << r.err;
  failing.Stop();
  // Still the old image: the failed backup stopped the run before the update.
  EXPECT_EQ(test::LoadImage(f.File("device2.hex"), FlashSize), old_flash);
  const auto missing =
      RunProgram({kFlash, "write", "-p", failing.path(), "--flash", f.File("flash.hex"), "--eeprom",
                  f.File("eeprom.hex"), "--backup", f.File("no-such-folder")});
  // The simulator is already stopped here, so no device answers on this port. The message must
  // still be about the folder, which shows that it is checked first and is not created when
  // missing.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot write the backup"), std::string::npos) << missing.err;
}

// A station takes its firmware from its station file (without it, it says what is missing),
// and --no-backup turns off the backup the file names.
TEST(CliStation, TheStationFileGivesTheFilesAndNoBackupTurnsItsBackupOff) {
  Files f;
  SimProcess sim;
  std::filesystem::create_directory(f.File("backups"));
  // Has to come last in both station files: in TOML, keys that follow a [[slot]] header belong to
  // that slot, so progress, flash and the others must stand above it.
  const std::string slot = "[[slot]]\nname = \"A\"\nport = \"" + sim.path() + "\"\n";
  test::WriteText(f.File("bare.toml"), "progress = \"none\"\n" + slot);
  const auto bare = RunProgram({kFlash, "station", "--config", f.File("bare.toml")});
  EXPECT_EQ(bare.status, 2) << bare.err;
  EXPECT_NE(bare.err.find("the station file names no flash file"), std::string::npos) << bare.err;

  // The paths are relative and count from the station file's folder, not from the directory the
  // test runs in: the log is read back from f's folder below.
  test::WriteText(f.File("line.toml"),
                  "flash = \"flash.hex\"\neeprom = \"eeprom.hex\"\nlog = \"runs.jsonl\"\n"
                  "progress = \"none\"\nbackup = \"backups\"\n" +
                      slot);
  // The shell feeds one line, slot name then unit id, to the station's standard input. After it
  // the input ends, and so does the station. A pipeline returns the status of its last command, so
  // r.status is that of kelvo-flash and not of echo.
  const auto r = RunProgram({"/bin/sh", "-c",
                             "echo 'A SN-1' | '" + kFlash + "' station --config '" +
                                 f.File("line.toml") + "' --no-backup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(f.File("backups"))) << "a backup was taken";
  const auto records = test::Records(ReadText(f.File("runs.jsonl")));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], "ok") << records[0];
  // The key must be present with the value null. records is const, and the const operator[] of
  // nlohmann::json does not add a missing key as the non-const one would.
  EXPECT_TRUE(records[0]["backup"].is_null()) << records[0];
}

// kelvo-flash restore: the log finds a failed unit's backup, the failure names this short
// command, and the backup goes back whole (flash and the whole EEPROM) on the slot's port, with
// a record of its own; a changed backup file, or a unit with nothing to restore, is refused.
TEST(CliStation, RestoreWritesTheBackupBackThatTheLogNames) {
  Files f;
  // Both images are kept, because the restore is expected to bring back the whole EEPROM as well
  // as the flash.
  const std::vector<uint8_t> old_flash = test::MakeImage(FlashSize, 71);
  const std::vector<uint8_t> old_eeprom = test::MakeImage(EepromSize, 72);
  ASSERT_EQ(WriteHexFile(old_flash.data(), f.File("old-flash.hex"), FlashSize), HexResult::Ok);
  ASSERT_EQ(WriteHexFile(old_eeprom.data(), f.File("old-eeprom.hex"), EepromSize), HexResult::Ok);
  std::filesystem::create_directory(f.File("backups"));
  // The backup reads some 640 commands; the 800th, while the flash is written, fails.
  SimProcess sim({"--flash", f.File("old-flash.hex"), "--eeprom", f.File("old-eeprom.hex"),
                  "--save-flash", f.File("device-flash.hex"), "--save-eeprom",
                  f.File("device-eeprom.hex"), "--fail-at", "800"});
  test::WriteText(f.File("line.toml"),
                  "flash = \"flash.hex\"\neeprom = \"eeprom.hex\"\n"
                  "log = \"runs.jsonl\"\nprogress = \"none\"\n"
                  "[station]\nbackup = \"backups\"\n"
                  "[[slot]]\nname = \"A\"\nport = \"" +
                      sim.path() + "\"\n");
  const std::string config = f.File("line.toml");
  // The station file names a port only inside its slot, so write gets one with -p. The restore
  // runs below give none and have to find it through the slot.
  auto r = RunProgram({kFlash, "write", "--config", config, "-p", sim.path(), "--backup",
                       f.File("backups"), "--unit-id", "SN-5"});
  // Only the 800th command fails, so the same simulator, now with a partly written flash, can take
  // the restore later on.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("to put the backup back: kelvo-flash restore --config " + config + " SN-5"),
            std::string::npos)
      << r.err;

  r = RunProgram({kFlash, "restore", "--config", config, "SN-6"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the log holds no record of unit SN-6: nothing to restore"),
            std::string::npos)
      << r.err;
  auto records = test::Records(ReadText(f.File("runs.jsonl")));
  ASSERT_EQ(records.size(), 2u);
  // A copy, not a reference: records is assigned anew further down, which would leave a reference
  // dangling before failed["id"] is compared.
  const nlohmann::json failed = records[0];
  const std::string backup = failed["backup"]["flash"]["path"];
  const std::string kept = ReadText(backup);
  // One more end-of-file line changes the file's text and with it the digest, which is enough for
  // a refusal. Writing kept back afterwards restores the file byte for byte, so the digest fits
  // again.
  test::WriteText(backup, kept + ":00000001FF\n");
  r = RunProgram({kFlash, "restore", "--config", config, "SN-5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not the backup's record's"), std::string::npos) << r.err;
  test::WriteText(backup, kept);

  // The port is the slot's of the station file, where the unit failed.
  r = RunProgram({kFlash, "restore", "--config", config, "SN-5"});
  EXPECT_EQ(r.status, 0) << r.err;
  sim.Stop();
  EXPECT_EQ(test::LoadImage(f.File("device-flash.hex"), FlashSize), old_flash);
  EXPECT_EQ(test::LoadImage(f.File("device-eeprom.hex"), EepromSize), old_eeprom);
  records = test::Records(ReadText(f.File("runs.jsonl")));
  // In order: the failed write, the refusal for SN-6, the refusal of the changed backup, and the
  // restore that worked.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1]["result"], "refused");
  EXPECT_EQ(records[1]["mode"], "restore");
  EXPECT_EQ(records[2]["result"], "refused") << "the changed backup";
  const nlohmann::json& restored = records[3];
  EXPECT_EQ(restored["mode"], "restore");
  EXPECT_EQ(restored["result"], "ok");
  EXPECT_EQ(restored["eeprom"], "whole");
  EXPECT_EQ(restored["port"], sim.path());
  // The link goes to the failed write, although the refused restore of the same unit is the more
  // recent record.
  EXPECT_EQ(restored["previous"], failed["id"]);
  // This digest is over the raw EEPROM bytes, unlike the backup's digests, which are over the text
  // of the files.
  EXPECT_EQ(restored["device"]["eeprom_sha256"], Sha256Hex(old_eeprom));
  EXPECT_EQ(test::SchemaErrors(f.File("runs.jsonl")), "");
  // The simulator is stopped by now: the log alone is enough to refuse a second restore of the
  // same unit.
  r = RunProgram({kFlash, "restore", "--config", config, "SN-5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unit SN-5 was restored at "), std::string::npos) << r.err;
}

// Two slots whose port names end alike still get a backup pair each.
TEST(CliStation, BackupsOfAlikeNamedPortsStayApart) {
  Files f;
  SimProcess a, b;
  for (const char* slot : {"a", "b"}) std::filesystem::create_directory(f.File(slot));
  // Both links are called "port" and differ only in their folder. Backup names built from the last
  // part of the path and the time alone could collide within this one run.
  std::filesystem::create_symlink(a.path(), f.File("a/port"));
  std::filesystem::create_symlink(b.path(), f.File("b/port"));
  std::filesystem::create_directory(f.File("backups"));
  const auto r = RunProgram({kFlash, "write", "-p", f.File("a/port"), "-p", f.File("b/port"),
                             "--flash", f.File("flash.hex"), "--eeprom", f.File("eeprom.hex"),
                             "--backup", f.File("backups")});
  EXPECT_EQ(r.status, 0) << r.err;
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(f.File("backups"))) {
    ++files;
  }
  // Two ports with a flash and an EEPROM file each. A collision would leave fewer.
  EXPECT_EQ(files, 4u);
}

TEST(CliSmallThings, InspectAndStandardOutput) {
  Files f;
  const auto missing = RunProgram({kFlash, "inspect", f.File("missing.hex")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read " + f.File("missing.hex") + ": No such file"),
            std::string::npos);
  // A file that cannot be read must not be reported on as if it were an empty one.
  EXPECT_EQ(missing.out.find("size:"), std::string::npos) << missing.out;
  test::WriteText(f.File("empty.hex"), "");
  const auto empty = RunProgram({kFlash, "inspect", f.File("empty.hex")});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("holds no data"), std::string::npos) << empty.err;

  SimProcess sim({"--verbose"});
  const auto dash =
      RunProgram({kFlash, "read", "-p", sim.path(), "--flash", "-", "--eeprom", f.File("e.hex")});
  EXPECT_EQ(dash.status, 1);
  EXPECT_NE(dash.err.find("cannot write to standard output ('-')"), std::string::npos);
  // The program runs in the test's own working directory, so taking "-" for an ordinary file name
  // would leave a file of that name here.
  EXPECT_FALSE(std::filesystem::exists("-"));
  EXPECT_EQ(sim.Log().find("probe"), std::string::npos) << "the device was touched";
}

}  // namespace
}  // namespace kelvo
