// The file layer as a Windows PC meets it: device names, long and Unicode paths, and files that
// another program holds open.
// clang-format off
#include "tests/support/files.h"  // before windows.h, which would rename its LoadImage
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/system_error.h"
#include "files/input_file.h"
#include "files/replace_file_win32.h"
#include "files/safe_save.h"
#include "files/win32_path.h"
#include "hex/hex_file.h"
#include "jobs/job_log.h"

#undef LoadImage

namespace kelvo {
namespace {

TEST(WindowsFiles, DeviceNames) {
  const struct {
    const wchar_t* path;
    const wchar_t* device;
  } cases[] = {
      {L"NUL", L"NUL"},
      {L"nul", L"NUL"},
      {L"C:\\out\\con.hex", L"CON"},
      {L"COM5", L"COM5"},
      {L"COM5:", L"COM5"},
      {L"lpt1.txt", L"LPT1"},
      {L"aux ", L"AUX"},
      {L"C:prn", L"PRN"},
      {L"COM10", L""},
      {L"flash.hex", L""},
      {L"C:\\con\\flash.hex", L""},
      {L"console.hex", L""},
      {L"\\\\?\\C:\\x\\con.hex", L""},
      {L"\\\\.\\COM5", L"COM5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceNameOf(c.path), std::wstring(c.device)) << Utf8(c.path);
  }
}

TEST(WindowsFiles, NulTakesTheBytesAndOtherDevicesAreRefused) {
  const auto image = test::MakeImage(EepromSize, 3);
  int err = 0;
  EXPECT_EQ(WriteHexFile(image.data(), "NUL", EepromSize, &err), HexResult::Ok);
  EXPECT_EQ(CheckFileTarget("nul", TargetUse::Save, nullptr, &err), SaveResult::Ok);
  uint32_t size = EepromSize;
  std::vector<uint8_t> loaded(EepromSize);
  HexLoadInfo info;
  EXPECT_EQ(ReadHexFile(size, "NUL", loaded.data(), &info), HexResult::Ok);
  EXPECT_FALSE(info.loaded_data);
  for (const char* device : {"CON", "AUX", "PRN", "COM5", "COM5:", "LPT1", "C:\\x\\con.hex"}) {
    err = 0;
    EXPECT_EQ(WriteHexFile(image.data(), device, EepromSize, &err), HexResult::CreateError)
        << device;
    EXPECT_EQ(err, ENOTSUP) << device;
    err = 0;
    EXPECT_EQ(CheckFileTarget(device, TargetUse::Save, nullptr, &err), SaveResult::CreateError)
        << device;
    InputFile input;
    EXPECT_FALSE(input.Open(device)) << device;
    EXPECT_EQ(input.error(), ENOTSUP) << device;
  }
}

TEST(WindowsFiles, LongAndUnicodePaths) {
  test::TempDir dir;
  std::string folder = dir.path();
  while (folder.size() < 300) {
    folder += "/a-rather-long-folder-name";
    ASSERT_TRUE(::CreateDirectoryW(WidePath(folder).c_str(), nullptr)) << folder;
  }
  const auto image = test::MakeImage(EepromSize, 4);
  for (const std::string& path :
       {folder + "/flash.hex",
        dir.File("\xc3\x96l_\xc3\xb6-\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.hex")}) {
    int err = 0;
    ASSERT_EQ(WriteHexFile(image.data(), path, EepromSize, &err), HexResult::Ok) << err;
    EXPECT_EQ(test::LoadImage(path, EepromSize), image);
  }
  // A relative name short by itself, long once the current folder is in front of it.
  std::wstring before(MAX_PATH, L'\0');
  before.resize(::GetCurrentDirectoryW(MAX_PATH, before.data()));
  std::string base = dir.path();
  while (base.size() < 200) {
    base += "/deep-folder";
    ASSERT_TRUE(::CreateDirectoryW(WidePath(base).c_str(), nullptr)) << base;
  }
  ASSERT_TRUE(::SetCurrentDirectoryW(WidePath(base).c_str()));
  std::string relative = "r";
  ASSERT_TRUE(::CreateDirectoryW(WidePath(relative).c_str(), nullptr));
  while (relative.size() < 120) {
    relative += "/relative-part";
    ASSERT_TRUE(::CreateDirectoryW(WidePath(relative).c_str(), nullptr)) << relative;
  }
  // Wine takes any length; a real PC takes a resolved path beyond MAX_PATH in the long form only.
  EXPECT_EQ(WidePath(relative + "/flash.hex").rfind(L"\\\\?\\", 0), 0u);
  EXPECT_EQ(WidePath("short.hex"), L"short.hex") << "a short path stays as it is";
  int relative_err = 0;
  EXPECT_EQ(WriteHexFile(image.data(), relative + "/flash.hex", EepromSize, &relative_err),
            HexResult::Ok)
      << relative_err;
  EXPECT_EQ(test::LoadImage(relative + "/flash.hex", EepromSize), image);
  ::SetCurrentDirectoryW(before.c_str());
  // The Unicode name is the name on disk, not its bytes in another code page.
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(WidePath(dir.path() + "/*.hex").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::wstring(found.cFileName), L"\u00d6l_\u00f6-\u0444\u0430\u0439\u043b.hex");
  ::FindClose(search);
  // Two names that differ only beyond the first byte of each character are two files.
  FileTarget a, b;
  EXPECT_EQ(CheckFileTarget(dir.File("\xd0\xb0.hex"), TargetUse::Save, &a), SaveResult::Ok);
  EXPECT_EQ(CheckFileTarget(dir.File("\xd0\xb1.hex"), TargetUse::Save, &b), SaveResult::Ok);
  EXPECT_NE(a.name, b.name);
}

// Another program's handle on the file, with the sharing it allows.
class Holder {
 public:
  Holder(const std::string& path, DWORD share) {
    h_ = ::CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~Holder() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  bool held() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

TEST(WindowsFiles, InputsThatAnotherProgramHasOpen) {
  test::UpdateFiles files(5, 6);
  const std::string path = files.File("eeprom.hex");
  std::vector<uint8_t> loaded(EepromSize);
  {
    // An editor that has it open and lets others read: read as ever.
    Holder editor(path, FILE_SHARE_READ);
    ASSERT_TRUE(editor.held());
    EXPECT_EQ(test::LoadImage(path, EepromSize), files.eeprom);
  }
  {
    // A program that lets nobody in: said as such, not as a missing file.
    Holder locker(path, 0);
    ASSERT_TRUE(locker.held());
    uint32_t size = EepromSize;
    HexLoadInfo info;
    EXPECT_EQ(ReadHexFile(size, path, loaded.data(), &info), HexResult::OpenError);
    EXPECT_EQ(info.error_number, EBUSY);
    EXPECT_EQ(FileErrorText(info.error_number), "in use by another program");
  }
  {
    // One that lets nobody in for a moment, as a scanner does with a fresh file: waited for.
    auto scanner = std::make_unique<Holder>(path, 0);
    ASSERT_TRUE(scanner->held());
    std::thread done([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      scanner.reset();
    });
    uint32_t size = EepromSize;
    EXPECT_EQ(ReadHexFile(size, path, loaded.data()), HexResult::Ok);
    done.join();
  }
  uint32_t size = EepromSize;
  HexLoadInfo info;
  EXPECT_EQ(ReadHexFile(size, files.File("missing.hex"), loaded.data(), &info),
            HexResult::OpenError);
  EXPECT_EQ(info.error_number, ENOENT);
}

TEST(WindowsFiles, OutputsThatAnotherProgramHasOpen) {
  test::UpdateFiles files(7, 8);
  const std::string path = files.File("flash.hex");
  const auto image = test::MakeImage(EepromSize, 9);
  {
    // Nobody else may write it: known before anything is read from the device.
    Holder locker(path, FILE_SHARE_READ);
    ASSERT_TRUE(locker.held());
    int err = 0;
    EXPECT_EQ(CheckFileTarget(path, TargetUse::Save, nullptr, &err), SaveResult::CreateError);
    EXPECT_EQ(err, EBUSY);
  }
  {
    // Writing allowed, replacing not: refused before the device is read, and a save kept from
    // replacing it leaves it whole (never written in place, which a crash would cut short).
    Holder viewer(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(viewer.held());
    int err = 0;
    EXPECT_EQ(CheckFileTarget(path, TargetUse::Save, nullptr, &err), SaveResult::CreateError);
    EXPECT_EQ(err, EBUSY);
    EXPECT_EQ(WriteHexFile(image.data(), path, EepromSize, &err), HexResult::WriteError);
    EXPECT_EQ(err, EBUSY);
  }
  EXPECT_EQ(test::LoadImage(path, FlashSize), files.flash);
  // Nobody holding it: replaced as a whole (ReplaceFileW, which on Windows keeps the file's
  // security, attributes and streams; Wine does not keep them, so that part is not shown here).
  int err = 0;
  ASSERT_EQ(WriteHexFile(files.eeprom.data(), path, EepromSize, &err), HexResult::Ok) << err;
  EXPECT_EQ(test::LoadImage(path, EepromSize), files.eeprom);
}

// The files and folders in a folder: what a save left there.
int EntriesIn(const std::string& folder) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW((WidePath(folder) + L"\\*").c_str(), &found);
  int entries = 0;
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") ++entries;
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return entries;
}

// What an antivirus does: it opens each new file, sharing nothing, for a moment. Its own
// notification of a new file comes before anyone else may touch it, which no watcher in a
// process can be sure of; so it holds the save's new file just before the replace, and the
// system's own ReplaceFileW then meets a real holder.
std::chrono::milliseconds g_scan_for{0};
std::atomic<int> g_replace_calls{0};
// What a holder Wine cannot show makes ReplaceFileW say on Windows, before it moved anything.
DWORD g_first_error = 0;
BOOL WINAPI ReplaceWhileScanned(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                                LPVOID exclude, LPVOID reserved) {
  if (g_replace_calls++ == 0 && g_first_error != 0) {
    ::SetLastError(g_first_error);
    return FALSE;
  }
  if (g_replace_calls == 1) {
    const HANDLE h =
        ::CreateFileW(replacement, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      std::thread([h] {
        std::this_thread::sleep_for(g_scan_for);
        ::CloseHandle(h);
      }).detach();
    }
  }
  return ::ReplaceFileW(replaced, replacement, backup, flags, exclude, reserved);
}

// A scanner that holds the new file for a moment holds up a save, never fails it, and leaves
// no temporary file beside the user's; one that holds it beyond the save's bound fails it as
// "in use by another program", with the old file whole (its temporary file can go only once
// the holder lets go: see docs/windows.md).
TEST(WindowsFiles, ASaveUnderAScannerEndsWholeAndLeavesNothing) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
    DWORD first_error;  // the stand-in's first answer, before any holder: 0 for none
    bool saved;
  };
  const Case cases[] = {
      {"a moment", std::chrono::milliseconds(300), 0, true},
      {"beyond the bound", std::chrono::milliseconds(2500), 0, false},
      {"the replaced file not removed (1175)", std::chrono::milliseconds(0),
       ERROR_UNABLE_TO_REMOVE_REPLACED, true},
      {"the replacement not moved (1176)", std::chrono::milliseconds(0),
       ERROR_UNABLE_TO_MOVE_REPLACEMENT, true},
      {"access denied", std::chrono::milliseconds(0), ERROR_ACCESS_DENIED, true},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string path = dir.File("flash.hex");
    const auto old_image = test::MakeImage(EepromSize, 12);
    const auto new_image = test::MakeImage(EepromSize, 13);
    ASSERT_EQ(WriteHexFile(old_image.data(), path, EepromSize), HexResult::Ok);
    g_scan_for = c.hold;
    g_first_error = c.first_error;
    g_replace_calls = 0;
    SetReplaceFileForTests(&ReplaceWhileScanned);
    int err = 0;
    std::string left_behind = "stale";
    const HexResult result =
        WriteHexFile(new_image.data(), path, EepromSize, &err, {}, &left_behind);
    SetReplaceFileForTests(nullptr);
    EXPECT_EQ(result, c.saved ? HexResult::Ok : HexResult::WriteError) << c.name << ": " << err;
    if (!c.saved) {
      EXPECT_EQ(err, EBUSY) << c.name;
    }
    EXPECT_GT(g_replace_calls, 1) << c.name << ": the holder held nothing up";
    EXPECT_EQ(test::LoadImage(path, EepromSize), c.saved ? new_image : old_image) << c.name;
    std::this_thread::sleep_for(c.hold);  // the holder lets go
    if (c.saved) {
      EXPECT_EQ(left_behind, "") << c.name;
      EXPECT_EQ(EntriesIn(dir.path()), 1) << c.name << ": a temporary or backup file was left";
      continue;
    }
    // Held past every retry, the temporary file stays, and the error names it: the one file
    // beside the user's, holding the new bytes.
    EXPECT_EQ(EntriesIn(dir.path()), 2) << c.name;
    ASSERT_NE(left_behind, "") << c.name << ": a file was left and not named";
    EXPECT_EQ(test::LoadImage(left_behind, EepromSize), new_image) << left_behind;
    const std::string said =
        FailureReason(JobFailed{Phase::WritingEepromFile, FileFailure{path, HexResult::WriteError,
                                                                      0, err, false, left_behind}});
    EXPECT_NE(said.find(left_behind), std::string::npos) << said;
  }
}

// Two names are one file when they reach one file: by another spelling, another case or a hard
// link; two different existing files never are.
TEST(WindowsFiles, SameFileByIdentityNotByExistence) {
  test::TempDir dir;
  test::WriteText(dir.File("a.hex"), "a");
  test::WriteText(dir.File("b.hex"), "b");
  ASSERT_TRUE(::CreateHardLinkW(WidePath(dir.File("link.hex")).c_str(),
                                WidePath(dir.File("a.hex")).c_str(), nullptr));
  const struct {
    std::string first, second;
    bool same;
  } cases[] = {
      {dir.File("a.hex"), dir.File("b.hex"), false},
      {dir.File("a.hex"), dir.File("new.hex"), false},
      {dir.File("a.hex"), dir.path() + "\\.\\a.hex", true},
      {dir.File("a.hex"), dir.File("A.HEX"), true},
      {dir.File("a.hex"), dir.File("link.hex"), true},
      {dir.File("new.hex"), dir.File("NEW.hex"), true},
  };
  for (const auto& c : cases) {
    FileTarget a, b;
    ASSERT_EQ(CheckFileTarget(c.first, TargetUse::Save, &a), SaveResult::Ok) << c.first;
    ASSERT_EQ(CheckFileTarget(c.second, TargetUse::Save, &b), SaveResult::Ok) << c.second;
    EXPECT_EQ(SameFileTarget(a, b), c.same) << c.first << " / " << c.second;
  }
}

// ReplaceFileW can fail half-way; each stand-in leaves the files as the system documents for its
// code, then fails with it. The save must end with the new file under the name, or else the
// old one, never neither, and leave no temporary behind.
BOOL WINAPI OldMovedAsideNewNotMoved(LPCWSTR replaced, LPCWSTR, LPCWSTR backup, DWORD, LPVOID,
                                     LPVOID) {
  ::MoveFileExW(replaced, backup, 0);
  ::SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
  return FALSE;
}
BOOL WINAPI OldGoneNewNotMoved(LPCWSTR replaced, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID) {
  ::DeleteFileW(replaced);  // what it does when no backup name is given
  ::SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
  return FALSE;
}
BOOL WINAPI NothingMoved(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID) {
  ::SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
  return FALSE;
}
BOOL WINAPI ReplacedNotRemoved(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID) {
  ::SetLastError(ERROR_UNABLE_TO_REMOVE_REPLACED);
  return FALSE;
}

TEST(WindowsFiles, ReplaceThatFailsHalfWayLosesNoFile) {
  const struct {
    const char* name;
    ReplaceFileFunction replace;
    bool new_file_stands;
  } cases[] = {
      {"1177, old moved aside", &OldMovedAsideNewNotMoved, true},
      {"1176, old gone", &OldGoneNewNotMoved, true},
      {"1176, nothing moved", &NothingMoved, false},
      {"1175", &ReplacedNotRemoved, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string path = dir.File("out.hex");
    const auto old_image = test::MakeImage(EepromSize, 10);
    const auto new_image = test::MakeImage(EepromSize, 11);
    ASSERT_EQ(WriteHexFile(old_image.data(), path, EepromSize), HexResult::Ok);
    SetReplaceFileForTests(c.replace);
    int err = 0;
    const HexResult result = WriteHexFile(new_image.data(), path, EepromSize, &err);
    SetReplaceFileForTests(nullptr);
    EXPECT_EQ(result, c.new_file_stands ? HexResult::Ok : HexResult::WriteError) << c.name;
    EXPECT_EQ(test::LoadImage(path, EepromSize), c.new_file_stands ? new_image : old_image)
        << c.name;
    EXPECT_EQ(EntriesIn(dir.path()), 1) << c.name << ": a temporary or backup file was left";
  }
}

}  // namespace
}  // namespace kelvo
