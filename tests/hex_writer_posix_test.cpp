// What only a POSIX system shows of the HEX writer: links (also planted ones), devices, pipes,
// other users, file-size limits and permission bits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "files/safe_save.h"
#include "hex/hex_file.h"
#include "tests/support/files.h"

namespace kelvo {
namespace {

using test::ReadText;
using test::TempDir;

const uint8_t kOne = 0x42;
const std::string kOneText = ":0100000042BD\n:00000001FF";

// A write that fails half-way must leave the earlier file as it was, and no temporary behind.
TEST(HexWriter, FailedWriteKeepsTheEarlierFile) {
  TempDir dir;
  const std::string path = dir.File("backup.hex");
  test::WriteText(path, "the user's earlier backup");
  const std::vector<uint8_t> flash = test::MakeImage(FlashSize, 7);

  // The file-size limit makes the write fail with EFBIG after 64 KiB.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  const HexResult result = WriteHexFile(flash.data(), path, FlashSize);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_EQ(result, HexResult::WriteError);
  EXPECT_EQ(ReadText(path), "the user's earlier backup");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST(HexWriter, KeepsPermissionsAndWritesThroughLinks) {
  TempDir dir;
  const std::string real = dir.File("real.hex");
  test::WriteText(real, "old");
  chmod(real.c_str(), 0640);
  std::filesystem::create_symlink(real, dir.File("link.hex"));
  const uint8_t one = 0x42;
  ASSERT_EQ(WriteHexFile(&one, dir.File("link.hex"), 1), HexResult::Ok);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.hex")));
  EXPECT_EQ(ReadText(real), ":0100000042BD\n:00000001FF");
  struct stat st {};
  stat(real.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(HexWriter, WritesDevicesAndPipesInPlace) {
  EXPECT_EQ(WriteHexFile(&kOne, "/dev/null", 1), HexResult::Ok);
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";

  TempDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = ReadText(fifo); });
  EXPECT_EQ(WriteHexFile(&kOne, fifo, 1), HexResult::Ok);
  reader.join();
  EXPECT_EQ(received, kOneText);
}

// The temporary name must stay within the file system's 255 bytes when the target's does.
TEST(HexWriter, LongestNames) {
  TempDir dir;
  for (size_t length : {247u, 248u, 250u, 255u}) {
    const std::string path = dir.File(std::string(length - 4, 'n') + ".hex");
    ASSERT_EQ(WriteHexFile(&kOne, path, 1), HexResult::Ok) << length;
    ASSERT_EQ(WriteHexFile(&kOne, path, 1), HexResult::Ok) << length << ", replacing";
    EXPECT_EQ(ReadText(path), kOneText);
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 4u);
}

TEST(HexWriter, DanglingLinkCreatesItsTarget) {
  TempDir dir;
  std::filesystem::create_symlink("made.hex", dir.File("link.hex"));
  ASSERT_EQ(WriteHexFile(&kOne, dir.File("link.hex"), 1), HexResult::Ok);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.hex")));
  EXPECT_EQ(ReadText(dir.File("made.hex")), kOneText);
}

// A shared sticky folder (/tmp): root must not follow a link that another user planted there,
// in any component of the path (it would overwrite any file on the system), nor write a file or
// FIFO that another user owns there (it would hand our data to them); its own links it follows.
TEST(HexWriter, SharedFolderRulesHoldAtEveryComponent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  TempDir dir;
  ::chmod(dir.path().c_str(), 01777);
  std::filesystem::create_directory(dir.File("root-only"));
  const std::string victim = dir.File("root-only/victim.hex");
  test::WriteText(victim, "system file");
  ASSERT_EQ(test::AsPlainUser([&]() -> std::string {
              const bool ok =
                  ::symlink(victim.c_str(), dir.File("planted.hex").c_str()) == 0 &&
                  ::symlink(dir.File("root-only").c_str(), dir.File("planted-dir").c_str()) == 0 &&
                  ::mkfifo(dir.File("users-fifo").c_str(), 0666) == 0;
              test::WriteText(dir.File("users.hex"), "the user's file");
              ::chmod(dir.File("users.hex").c_str(), 0666);
              return ok ? "" : "could not plant";
            }),
            "");
  for (const std::string& path :
       {dir.File("planted.hex"), dir.File("planted-dir/victim.hex"), dir.File("users.hex"),
        dir.File("users-fifo"), dir.path() + "/./planted-dir/../planted-dir/victim.hex"}) {
    SCOPED_TRACE(path);
    int err = 0;
    EXPECT_EQ(WriteHexFile(&kOne, path, 1, &err), HexResult::CreateError);
    EXPECT_EQ(err, EACCES);
    EXPECT_EQ(CheckFileTarget(path, TargetUse::Save), SaveResult::CreateError);
    EXPECT_EQ(CheckFileTarget(path, TargetUse::Append), SaveResult::CreateError);
    EXPECT_EQ(AppendToFile(path, "record\n"), EACCES);
  }
  EXPECT_EQ(ReadText(victim), "system file");
  EXPECT_EQ(ReadText(dir.File("users.hex")), "the user's file");

  std::filesystem::create_symlink(dir.File("root-only"), dir.File("own-dir"));
  std::filesystem::create_symlink(dir.File("mine.hex"), dir.File("own-link.hex"));
  EXPECT_EQ(WriteHexFile(&kOne, dir.File("own-link.hex"), 1), HexResult::Ok);
  EXPECT_EQ(ReadText(dir.File("mine.hex")), kOneText);
  EXPECT_EQ(WriteHexFile(&kOne, dir.File("own-dir/victim.hex"), 1), HexResult::Ok);
  EXPECT_EQ(ReadText(victim), kOneText);

  EXPECT_EQ(test::AsPlainUser([&]() -> std::string {
              const std::string link = dir.File("users-link.hex");
              if (::symlink("users-own.hex", link.c_str()) != 0) return "symlink failed";
              if (WriteHexFile(&kOne, link, 1) != HexResult::Ok) return "own link not followed";
              return ReadText(dir.File("users-own.hex")) == kOneText ? "" : "wrong content";
            }),
            "");
}

// A terminal or another device is never a file to save (it may be another instrument's port);
// the null device is, and a log may go to a terminal.
TEST(HexWriter, DevicesOtherThanNullAreRefused) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  int err = 0;
  EXPECT_EQ(CheckFileTarget(terminal, TargetUse::Save, nullptr, &err), SaveResult::CreateError);
  EXPECT_EQ(err, ENOTSUP);
  EXPECT_EQ(WriteHexFile(&kOne, terminal, 1, &err), HexResult::CreateError);
  EXPECT_EQ(CheckFileTarget(terminal, TargetUse::Append), SaveResult::Ok);
  EXPECT_EQ(CheckFileTarget("/dev/null", TargetUse::Save), SaveResult::Ok);
  EXPECT_EQ(CheckFileTarget("/dev/zero", TargetUse::Save), SaveResult::CreateError);
  ::close(master);
}

// A FIFO without a reader waits for one only until a stop.
TEST(HexWriter, StopEndsTheWaitForAFifosReader) {
  TempDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  int err = 0;
  const HexResult r = WriteHexFile(&kOne, fifo, 1, &err, [&] {
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200);
  });
  EXPECT_EQ(r, HexResult::CreateError);
  EXPECT_EQ(err, EINTR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(HexWriter, AppendsWholeRecords) {
  TempDir dir;
  const std::string log = dir.File("runs.jsonl");
  EXPECT_EQ(AppendToFile(log, "one\n"), 0);
  EXPECT_EQ(AppendToFile(log, "two\n"), 0);
  EXPECT_EQ(ReadText(log), "one\ntwo\n");
  EXPECT_EQ(AppendToFile(dir.path(), "x\n"), EISDIR);
  EXPECT_EQ(AppendToFile(dir.File("no/such.jsonl"), "x\n"), ENOENT);
}

// A save that must create its file (a backup) never takes a name that exists, also one that
// appears while the bytes are written: two stations sharing a folder keep their own files.
TEST(HexWriter, NewFilesNeverReplaceAName) {
  TempDir dir;
  const std::string path = dir.File("backup-flash.hex");
  test::WriteText(path, "another station's backup");
  int err = 0;
  const auto write = [](const ByteWriter& w) { return w("mine", 4); };
  EXPECT_EQ(SaveFileSafely(path, write, &err, {}, true, /*replace=*/false),
            SaveResult::CreateError);
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(ReadText(path), "another station's backup");

  const std::string racing = dir.File("racing-flash.hex");
  const auto write_while_it_appears = [&](const ByteWriter& w) {
    test::WriteText(racing, "the other writer's");
    return w("mine", 4);
  };
  EXPECT_EQ(SaveFileSafely(racing, write_while_it_appears, &err, {}, true, false),
            SaveResult::WriteError);
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(ReadText(racing), "the other writer's");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2)
      << "a temporary file stayed";
  EXPECT_EQ(SaveFileSafely(dir.File("new.hex"), write, &err, {}, true, false), SaveResult::Ok);
  EXPECT_EQ(ReadText(dir.File("new.hex")), "mine");
}

// A file that steers where this program writes (a station file) is not read through a link
// another user planted in a shared folder.
TEST(HexWriter, SteeringFilesFollowTheSharedFolderRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  TempDir dir;
  ::chmod(dir.path().c_str(), 01777);
  test::WriteText(dir.File("real.toml"), "log = \"/etc/x\"\n");
  ASSERT_EQ(test::AsPlainUser([&]() -> std::string {
              return ::symlink(dir.File("real.toml").c_str(), dir.File("line.toml").c_str()) == 0
                         ? ""
                         : "could not plant";
            }),
            "");
  EXPECT_EQ(CheckSteeringFile(dir.File("line.toml")), EACCES);
  EXPECT_EQ(CheckSteeringFile(dir.File("real.toml")), 0);
  EXPECT_EQ(CheckSteeringFile(dir.File("missing.toml")), ENOENT);
}

// A file the user may write, in a folder they may not: written in place, as the original does.
TEST(HexWriter, WritableFileInAFolderThatIsNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare another user's file";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string path = dir.File("users.hex");
  test::WriteText(path, "old");
  ASSERT_EQ(::chown(path.c_str(), test::kPlainUid, test::kPlainUid), 0);
  EXPECT_EQ(test::AsPlainUser([&]() -> std::string {
              if (CheckFileTarget(path, TargetUse::Save) != SaveResult::Ok)
                return "check refused it";
              if (CheckFileTarget(dir.File("new.hex"), TargetUse::Save) != SaveResult::CreateError)
                return "new file allowed";
              if (WriteHexFile(&kOne, path, 1) != HexResult::Ok) return "write refused";
              if (WriteHexFile(&kOne, dir.File("new.hex"), 1) != HexResult::CreateError)
                return "created a file in a folder it may not write";
              return "";
            }),
            "");
  EXPECT_EQ(ReadText(path), kOneText);
}

// Written in place (no temporary possible), a write that fails half-way puts the old bytes back.
TEST(HexWriter, FailedWriteInPlacePutsTheOldBytesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare another user's file";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string path = dir.File("users.hex");
  const std::string old = "the user's earlier backup, 64 bytes long......................\n";
  test::WriteText(path, old);
  ASSERT_EQ(::chown(path.c_str(), test::kPlainUid, test::kPlainUid), 0);
  const std::vector<uint8_t> flash = test::MakeImage(FlashSize, 7);
  EXPECT_EQ(test::AsPlainUser([&]() -> std::string {
              ::signal(SIGXFSZ, SIG_IGN);
              rlimit small{16 * 1024, 16 * 1024};
              ::setrlimit(RLIMIT_FSIZE, &small);
              int err = 0;
              if (WriteHexFile(flash.data(), path, FlashSize, &err) != HexResult::WriteError) {
                return "the write did not fail";
              }
              return err == EFBIG ? "" : "wrong reason " + std::to_string(err);
            }),
            "");
  EXPECT_EQ(ReadText(path), old);
}

TEST(HexWriter, CheckTargetTellsTheSameFileApart) {
  TempDir dir;
  test::WriteText(dir.File("a.hex"), "x");
  std::filesystem::create_symlink(dir.File("a.hex"), dir.File("to-a.hex"));
  std::filesystem::create_symlink("new.hex", dir.File("to-new.hex"));
  const struct {
    std::string first, second;
    bool same;
  } rows[] = {
      {dir.File("a.hex"), dir.File("a.hex"), true},
      {dir.File("a.hex"), dir.File("to-a.hex"), true},
      {dir.File("new.hex"), dir.File("to-new.hex"), true},
      {dir.File("new.hex"), dir.path() + "/./new.hex", true},
      {dir.File("a.hex"), dir.File("b.hex"), false},
      {dir.File("new.hex"), dir.File("other.hex"), false},
  };
  for (const auto& row : rows) {
    FileTarget a, b;
    ASSERT_EQ(CheckFileTarget(row.first, TargetUse::Save, &a), SaveResult::Ok) << row.first;
    ASSERT_EQ(CheckFileTarget(row.second, TargetUse::Save, &b), SaveResult::Ok) << row.second;
    EXPECT_EQ(SameFileTarget(a, b), row.same) << row.first << " / " << row.second;
  }
  int err = 0;
  EXPECT_EQ(CheckFileTarget(dir.path(), TargetUse::Save, nullptr, &err), SaveResult::CreateError);
  EXPECT_EQ(err, EISDIR);
  EXPECT_EQ(CheckFileTarget(dir.File("no/such/x.hex"), TargetUse::Save, nullptr, &err),
            SaveResult::CreateError);
  EXPECT_EQ(err, ENOENT);
}

}  // namespace
}  // namespace kelvo
