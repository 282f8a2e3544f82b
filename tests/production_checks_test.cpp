// The production layer's checks of where a station's records and backups go, in process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "production/checks.h"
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
      Notes notes;
      EXPECT_EQ(CheckStationOutputs(one, notes), !c.refused) << notes.Joined();
      if (c.refused) {
        EXPECT_EQ(notes.Joined(), std::string(log ? "the log" : "the backups") +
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
  Notes notes;
  EXPECT_FALSE(CheckStationOutputs(fifo, notes));
  EXPECT_NE(notes.Joined().find("is a FIFO"), std::string::npos) << notes.Joined();
}

}  // namespace
}  // namespace kelvo::production
