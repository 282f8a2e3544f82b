// kelvo-programmer.exe driven from outside, as a user's clicks reach it: window messages to its
// controls, the log read back through WM_GETTEXT. Runs under Wine against the simulated
// instrument as COM5 (tests/windows/window_e2e.sh starts it, unpaced or paced).

// clang-format off
#include "tests/support/files.h"  // before windows.h, which would rename its LoadImage
#include <windows.h>
// clang-format on

// After windows.h, which they need.
#include <commctrl.h>
#include <gtest/gtest.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/system_error.h"
#include "base/utf16_win32.h"
#include "hex/hex_file.h"
#include "win/resource.h"

// windows.h names a function of its own so; the test's helper is meant.
#undef LoadImage

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;

// A path as the window takes it: UTF-16, with the separators Windows writes; a Unix path
// reaches Wine's programs through its Z: drive.
std::wstring Wide(const std::string& text) {
  std::wstring wide = Utf16(text);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return !wide.empty() && wide[0] == L'\\' ? L"Z:" + wide : wide;
}

std::string Narrow(const std::wstring& wide) {
  return Utf8(wide);
}

bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::wstring TextOf(HWND control) {
  const LRESULT n = ::SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  const LRESULT got = ::SendMessageW(control, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                                     reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(got));
  return text;
}

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One kelvo-programmer.exe, started with the port and the files on its command line.
class Window {
 public:
  Window(const std::string& flash, const std::string& eeprom) {
    std::wstring command = L"\"" + Wide(KELVO_PROGRAMMER_EXE) + L"\" --port COM5 --flash \"" +
                           Wide(flash) + L"\" --eeprom \"" + Wide(eeprom) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &process_) != 0;
    if (started_)
      WaitFor([this] { return (dialog_ = Find(L"Kelvo Programmer256 - Velmora LLC")) != nullptr; },
              20000);
  }
  ~Window() {
    if (!started_) return;
    if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_.hProcess, 1);
      ::WaitForSingleObject(process_.hProcess, 5000);
    }
    ::CloseHandle(process_.hThread);
    ::CloseHandle(process_.hProcess);
  }

  HWND dialog() const { return dialog_; }
  HWND Control(int id) const { return ::GetDlgItem(dialog_, id); }
  std::wstring Log() const { return TextOf(Control(IDC_LOG)); }
  bool WaitForLogEnd(const std::wstring& tail, int ms = 30000) const {
    return WaitFor([&] { return EndsWith(Log(), tail); }, ms);
  }
  int Progress() const {
    return static_cast<int>(::SendMessageW(Control(IDC_PROGRESS), PBM_GETPOS, 0, 0));
  }
  // Stop once the ended job has been reaped (at the window's next 50 ms tick; Stop is refused
  // while a job runs).
  bool StopAfterJob() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Click(IDC_STOP);
    return WaitForLogEnd(L"Stopped!\r\n", 5000);
  }
  // A click as the button reports it to the dialog, posted so that a modal box it opens never
  // blocks the test.
  void Click(int id) const {
    ::PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(Control(id)));
  }
  void SetText(int id, const std::string& text) const {
    const std::wstring wide = Wide(text);
    ::SendMessageW(Control(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
  }
  // A top-level window of this process with that caption, other than the main window.
  HWND Find(const wchar_t* caption) const {
    struct Search {
      DWORD pid;
      const wchar_t* caption;
      HWND not_this;
      HWND found;
    } search{process_.dwProcessId, caption, dialog_, nullptr};
    ::EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          DWORD pid = 0;
          ::GetWindowThreadProcessId(w, &pid);
          wchar_t text[128] = {};
          ::GetWindowTextW(w, text, 128);
          if (pid == s->pid && w != s->not_this && ::IsWindowVisible(w) &&
              std::wstring(text) == s->caption) {
            s->found = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }
  // A question box, once it is up: its text, and the button pressed. default_button: the
  // button Enter would press, when the test cares.
  std::wstring Answer(int button, int default_button = 0) const {
    HWND box = nullptr;
    if (!WaitFor([&] { return (box = Find(L"kelvo-programmer")) != nullptr; }, 5000)) return {};
    if (default_button != 0) {
      int found = 0;
      for (HWND b = ::GetWindow(box, GW_CHILD); b; b = ::GetWindow(b, GW_HWNDNEXT)) {
        if ((::GetWindowLongW(b, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
          found = ::GetDlgCtrlID(b);
        }
      }
      EXPECT_EQ(found, default_button) << "the default button";
    }
    std::wstring text;
    for (HWND child = ::GetWindow(box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
      wchar_t name[16] = {};
      ::GetClassNameW(child, name, 16);
      if (std::wstring(name) == L"Static" && ::GetWindowTextLengthW(child) > 0) {
        text = TextOf(child);
      }
    }
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(box, button)));
    return text;
  }
  bool Ended(int ms) const { return ::WaitForSingleObject(process_.hProcess, ms) == WAIT_OBJECT_0; }
  // Escape, the exit question answered Yes, and the window's end.
  bool Exit() const {
    Click(IDCANCEL);
    Answer(IDYES);
    return Ended(5000);
  }
  // Files dropped from the shell at a point of the dialog (client coordinates): the drop's
  // block is written into the window's process, where an HDROP points, and WM_DROPFILES posted
  // as the shell posts it.
  bool Drop(POINT at, const std::vector<std::string>& files) const {
    std::wstring names;
    for (const std::string& f : files) names += Wide(f) + L'\0';
    names += L'\0';
    DROPFILES head{};
    head.pFiles = sizeof head;
    head.pt = at;
    head.fWide = TRUE;
    std::string block(reinterpret_cast<const char*>(&head), sizeof head);
    block.append(reinterpret_cast<const char*>(names.data()), names.size() * sizeof(wchar_t));
    void* remote = ::VirtualAllocEx(process_.hProcess, nullptr, block.size(),
                                    MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    return remote != nullptr &&
           ::WriteProcessMemory(process_.hProcess, remote, block.data(), block.size(), nullptr) &&
           ::PostMessageW(dialog_, WM_DROPFILES, reinterpret_cast<WPARAM>(remote), 0);
  }
  // The centre of a control, in the dialog's client coordinates.
  POINT CentreOf(int id) const {
    RECT r{};
    ::GetWindowRect(Control(id), &r);
    POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ::ScreenToClient(dialog_, &p);
    return p;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_{};
  HWND dialog_ = nullptr;
};

const std::wstring kInstructions =
    L"1) Turn off the Instrument;\r\n"
    L"2) Connect the Instrument to the PC;\r\n"
    L"3) Select port;\r\n"
    L"4) Press \"Connect\";\r\n"
    L"5) Turn on the Instrument;\r\n"
    L"6) Select \"Write to MCU\" to update firmware, or \"Read from MCU\" to save current \r\n"
    L"    firmware to files (Flash & EEPROM).\r\n"
    L"    Leave \"Rewrite All EEPROM Data\" unchecked!;\r\n"
    L"7) Select files (Flash & EEPROM);\r\n"
    L"8) Press \"Go!\", process will take about 60 seconds, see the results in the Log window;\r\n"
    L"9) Close the program.\r\n\r\n";
const std::wstring kConnected = L"COM5: Connecting...  OK!\r\n";
const std::wstring kNotConnected =
    L"Not connected: press \"Connect\", then turn on the Instrument.\r\n";
const std::wstring kRestarted =
    L"The Instrument starts its new firmware; the port is closed.\r\n"
    L"Press \"Connect\" for the next one.\r\n";

// Connect, an update with its exact log, Stop, a read-out whose files hold what was written,
// then Escape and the exit question answered Yes.
TEST(NativeWindow, UpdateReadOutAndExit) {
  test::UpdateFiles files(71, 72);
  Window w(files.File("flash.hex"), files.File("eeprom.hex"));
  ASSERT_NE(w.dialog(), nullptr) << "the window did not open";
  EXPECT_EQ(w.Log(), kInstructions);
  EXPECT_EQ(w.Progress(), 0);
  EXPECT_EQ(::IsDlgButtonChecked(w.dialog(), IDC_WRITE_TO_MCU), BST_CHECKED);
  EXPECT_EQ(TextOf(w.Control(IDC_PORT_LIST)), L"COM5");
  // A long session's log is not cut at the edit control's default of 30,000 characters.
  EXPECT_GT(::SendMessageW(w.Control(IDC_LOG), EM_GETLIMITTEXT, 0, 0), 1000000);

  // Go! before Connect says so and starts nothing.
  w.Click(IDC_GO);
  ASSERT_TRUE(w.WaitForLogEnd(kInstructions + kNotConnected, 5000)) << Narrow(w.Log());

  // Text the user selects in the log stays selected while the log grows below it.
  ::SendMessageW(w.Control(IDC_LOG), EM_SETSEL, 3, 27);
  w.Click(IDC_CONNECT);
  ASSERT_TRUE(w.WaitForLogEnd(kConnected, 10000)) << Narrow(w.Log());
  w.Click(IDC_GO);
  // The link closes once the reset is confirmed, and the log says so.
  ASSERT_TRUE(w.WaitForLogEnd(L"Resetting the Instrument... Ok!\r\n" + kRestarted, 120000))
      << Narrow(w.Log());
  DWORD from = 0;
  DWORD to = 0;
  ::SendMessageW(w.Control(IDC_LOG), EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                 reinterpret_cast<LPARAM>(&to));
  EXPECT_EQ(from, 3u);
  EXPECT_EQ(to, 27u);
  EXPECT_TRUE(EndsWith(w.Log(), kConnected +
                                    L"Reading Flash File... Ok!\r\nWriting Flash... Ok!\r\n"
                                    L"Verifying Flash... Ok!\r\nReading EEPROM file... Ok!\r\n"
                                    L"Writing EEPROM... Ok!\r\nVerifying EEPROM... Ok!\r\n"
                                    L"Resetting the Instrument... Ok!\r\n" +
                                    kRestarted));
  EXPECT_EQ(w.Progress(), 0);

  // The reset instrument is a fresh bootloader: Connect again, then read it out.
  w.Click(IDC_CONNECT);
  ASSERT_TRUE(w.WaitForLogEnd(kConnected, 10000)) << Narrow(w.Log());
  ::SendMessageW(w.Control(IDC_READ_FROM_MCU), BM_CLICK, 0, 0);
  EXPECT_EQ(::IsDlgButtonChecked(w.dialog(), IDC_WRITE_TO_MCU), BST_UNCHECKED);
  w.SetText(IDC_FLASH_PATH, files.File("back-flash.hex"));
  w.SetText(IDC_EEPROM_PATH, files.File("back-eeprom.hex"));
  w.Click(IDC_GO);
  ASSERT_TRUE(w.WaitForLogEnd(
      L"Reading Flash... Ok!\r\nWriting Flash file... Ok!\r\nReading EEPROM... Ok!\r\n"
      L"Writing EEPROM file... Ok!\r\n",
      120000))
      << Narrow(w.Log());
  EXPECT_EQ(test::LoadImage(files.File("back-flash.hex"), FlashSize), files.flash);
  // The default update wrote the two EEPROM fields only.
  const auto eeprom = test::LoadImage(files.File("back-eeprom.hex"), EepromSize);
  for (uint32_t at : {6u, 7u, 14u, 15u, 16u}) EXPECT_EQ(eeprom[at], files.eeprom[at]) << at;

  // A file that does not open: the reader's result, then the system's reason.
  ASSERT_TRUE(w.StopAfterJob()) << Narrow(w.Log());
  w.Click(IDC_CONNECT);
  ASSERT_TRUE(w.WaitForLogEnd(kConnected, 10000)) << Narrow(w.Log());
  ::SendMessageW(w.Control(IDC_WRITE_TO_MCU), BM_CLICK, 0, 0);
  w.SetText(IDC_FLASH_PATH, files.File("missing.hex"));
  w.Click(IDC_GO);
  EXPECT_TRUE(w.WaitForLogEnd(L"Reading Flash File... Error: opening file!\r\n" +
                                  Wide(files.File("missing.hex")) + L": " +
                                  Wide(SystemWords(ENOENT)) + L"\r\n",
                              10000))
      << Narrow(w.Log());
  // An empty path box: no file was named.
  ASSERT_TRUE(w.StopAfterJob()) << Narrow(w.Log());
  w.Click(IDC_CONNECT);
  ASSERT_TRUE(w.WaitForLogEnd(kConnected, 10000)) << Narrow(w.Log());
  w.SetText(IDC_FLASH_PATH, "");
  w.Click(IDC_GO);
  EXPECT_TRUE(w.WaitForLogEnd(
      L"Reading Flash File... Error: opening file!\r\nno file was named\r\n", 10000))
      << Narrow(w.Log());

  // A read-out with an empty EEPROM path box says the same, and nothing that contradicts it.
  ASSERT_TRUE(w.StopAfterJob()) << Narrow(w.Log());
  w.Click(IDC_CONNECT);
  ASSERT_TRUE(w.WaitForLogEnd(kConnected, 10000)) << Narrow(w.Log());
  ::SendMessageW(w.Control(IDC_READ_FROM_MCU), BM_CLICK, 0, 0);
  w.SetText(IDC_FLASH_PATH, files.File("unnamed-case-flash.hex"));
  w.SetText(IDC_EEPROM_PATH, "");
  w.Click(IDC_GO);
  EXPECT_TRUE(w.WaitForLogEnd(
      L"Writing EEPROM file... Error: creating file!\r\nno file was named\r\n", 120000))
      << Narrow(w.Log());
  w.SetText(IDC_EEPROM_PATH, files.File("back-eeprom.hex"));

  // A read-out whose files exist asks once, No the default; No changes nothing.
  ASSERT_TRUE(w.StopAfterJob()) << Narrow(w.Log());
  w.Click(IDC_CONNECT);
  ASSERT_TRUE(w.WaitForLogEnd(kConnected, 10000)) << Narrow(w.Log());
  ::SendMessageW(w.Control(IDC_READ_FROM_MCU), BM_CLICK, 0, 0);
  w.SetText(IDC_FLASH_PATH, files.File("back-flash.hex"));
  const std::wstring before_question = w.Log();
  w.Click(IDC_GO);
  const std::wstring question = w.Answer(IDNO, IDNO);
  EXPECT_NE(question.find(L"replaces these files"), std::wstring::npos) << Narrow(question);
  EXPECT_NE(question.find(Wide(files.File("back-flash.hex"))), std::wstring::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(w.Log(), before_question);

  // A close request answered No, with no job: nothing changes, the link stays (a second
  // Connect finds the port open).
  ::PostMessageW(w.dialog(), WM_CLOSE, 0, 0);
  EXPECT_EQ(w.Answer(IDNO, IDYES), L"Are you sure you want to exit?");
  EXPECT_FALSE(w.Ended(300));
  w.Click(IDC_CONNECT);
  EXPECT_TRUE(w.WaitForLogEnd(kConnected + L"Port already opened!\r\n", 5000)) << Narrow(w.Log());

  // Escape asks the exit question: No changes nothing, Yes ends the program.
  w.Click(IDCANCEL);
  EXPECT_EQ(w.Answer(IDNO), L"Are you sure you want to exit?");
  EXPECT_FALSE(w.Ended(300));
  w.Click(IDCANCEL);
  EXPECT_EQ(w.Answer(IDYES), L"Are you sure you want to exit?");
  EXPECT_TRUE(w.Ended(5000));
}

// The About box from the system menu: its texts, each whole on its lines, and OK.
// The ports stay in the numbers' order that the port list gives (COM12 after COM5): the list box
// does not sort them as text. When the system says an adapter came or went, the list is made
// anew and the chosen port stays chosen. (Wine lists only the ports its services set up at
// start, so an adapter appearing meanwhile shows on a real PC only.)
TEST(NativeWindow, PortsInOrderAndRefreshed) {
  test::UpdateFiles files(73, 74);
  Window w(files.File("flash.hex"), files.File("eeprom.hex"));
  ASSERT_NE(w.dialog(), nullptr) << "the window did not open";
  const HWND list = w.Control(IDC_PORT_LIST);
  EXPECT_EQ(::GetWindowLongW(list, GWL_STYLE) & CBS_SORT, 0) << "sorted as text: COM12 < COM5";
  const auto numbers = [list] {
    std::vector<int> found;
    const auto count = ::SendMessageW(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      wchar_t name[64] = {};
      ::SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(name));
      found.push_back(std::wcstol(name + 3, nullptr, 10));
    }
    return found;
  };
  const std::vector<int> before = numbers();
  EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));
  EXPECT_NE(std::find(before.begin(), before.end(), 5), before.end());
  // What Windows broadcasts when an adapter arrives or goes; the list is made anew from the
  // ports there are, COM5 kept chosen. A stale entry (a port that went) must be gone after it:
  // a handler that did nothing would keep it.
  ::SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  ::SendMessageW(list, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(L"COM5"));
  ::SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"COM99"));
  ASSERT_NE(numbers(), before) << "the stale entry was not added";
  ::SendMessageW(w.dialog(), WM_DEVICECHANGE, 0x0007 /* DBT_DEVNODES_CHANGED */, 0);
  EXPECT_EQ(numbers(), before);
  EXPECT_EQ(TextOf(list), L"COM5");
}

// The two jobs are one group, as in the Qt window: Tab comes to the chosen one (and the
// arrows move between them), from the check box before it; the group ends with them.
TEST(NativeWindow, TheJobsAreOneTabStop) {
  test::UpdateFiles files(77, 78);
  Window w(files.File("flash.hex"), files.File("eeprom.hex"));
  ASSERT_NE(w.dialog(), nullptr) << "the window did not open";
  EXPECT_EQ(::GetNextDlgTabItem(w.dialog(), w.Control(IDC_REWRITE_ALL_EEPROM), FALSE),
            w.Control(IDC_WRITE_TO_MCU));
  EXPECT_EQ(::GetNextDlgGroupItem(w.dialog(), w.Control(IDC_WRITE_TO_MCU), FALSE),
            w.Control(IDC_READ_FROM_MCU));
  EXPECT_EQ(::GetNextDlgGroupItem(w.dialog(), w.Control(IDC_READ_FROM_MCU), FALSE),
            w.Control(IDC_WRITE_TO_MCU))
      << "the group holds the two jobs alone";
}

TEST(NativeWindow, AboutBox) {
  test::UpdateFiles files(75, 76);
  Window w(files.File("flash.hex"), files.File("eeprom.hex"));
  ASSERT_NE(w.dialog(), nullptr);
  // Away from the screen's middle, so that "over the window" and "on the screen" differ.
  ::SetWindowPos(w.dialog(), nullptr, 10, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  ::PostMessageW(w.dialog(), WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
  HWND about = nullptr;
  ASSERT_TRUE(
      WaitFor([&] { return (about = w.Find(L"About Kelvo_Programmer")) != nullptr; }, 5000));
  // The name's line in the dialog's font ("MS Shell Dlg 2", 8 points), measured here: it must
  // fit its box on one line, or the version is wrapped out of sight.
  const HDC screen = ::GetDC(nullptr);
  const HFONT font =
      ::CreateFontW(-::MulDiv(8, ::GetDeviceCaps(screen, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, 0, 0,
                    0, DEFAULT_CHARSET, 0, 0, 0, 0, L"MS Shell Dlg 2");
  const HGDIOBJ old = ::SelectObject(screen, font);
  bool found = false;
  for (HWND child = ::GetWindow(about, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    const std::wstring text = TextOf(child);
    if (text != L"Kelvo Programmer256, Version 1.0") continue;
    found = true;
    SIZE extent{};
    ::GetTextExtentPoint32W(screen, text.c_str(), static_cast<int>(text.size()), &extent);
    RECT box{};
    ::GetClientRect(child, &box);
    wchar_t face[64] = {};
    ::GetTextFaceW(screen, 64, face);
    EXPECT_LE(extent.cx, box.right) << "the name's line does not fit its box, in " << Narrow(face);
  }
  ::SelectObject(screen, old);
  ::DeleteObject(font);
  ::ReleaseDC(nullptr, screen);
  EXPECT_TRUE(found);
  // Centred over the main window, not on the screen.
  RECT main_window{};
  RECT box{};
  ::GetWindowRect(w.dialog(), &main_window);
  ::GetWindowRect(about, &box);
  EXPECT_NEAR((box.left + box.right) / 2, (main_window.left + main_window.right) / 2, 2);
  EXPECT_NEAR((box.top + box.bottom) / 2, (main_window.top + main_window.bottom) / 2, 2);
  ::PostMessageW(about, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  EXPECT_TRUE(WaitFor([&] { return w.Find(L"About Kelvo_Programmer") == nullptr; }, 5000));
  EXPECT_TRUE(w.Exit());
}

// Closing the window while a job runs asks first: No lets the job go on; Yes ends it between
// two commands and then the window. Runs against a paced instrument.
TEST(NativeWindowPaced, CloseDuringAJobAsksFirst) {
  test::UpdateFiles files(73, 74);
  {
    Window w(files.File("flash.hex"), files.File("eeprom.hex"));
    ASSERT_NE(w.dialog(), nullptr);
    w.Click(IDC_CONNECT);
    ASSERT_TRUE(w.WaitForLogEnd(kConnected, 10000)) << Narrow(w.Log());
    w.Click(IDC_GO);
    ASSERT_TRUE(WaitFor([&] { return w.Progress() >= 2; }, 10000));
    // A log-off or an update's restart is refused while the job runs.
    EXPECT_EQ(::SendMessageW(w.dialog(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
    ::PostMessageW(w.dialog(), WM_CLOSE, 0, 0);
    const int at_question = w.Progress();
    // During a job the question says what is at stake, and No is its default.
    const std::wstring question = w.Answer(IDNO, IDNO);
    EXPECT_NE(question.find(L"half-written"), std::wstring::npos) << Narrow(question);
    EXPECT_TRUE(EndsWith(question, L"Are you sure you want to exit?"));
    EXPECT_TRUE(WaitFor([&] { return w.Progress() > at_question + 2; }, 10000))
        << "the job did not go on after No";
    EXPECT_TRUE(EndsWith(w.Log(), L"Writing Flash...")) << Narrow(w.Log());
    ::PostMessageW(w.dialog(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(EndsWith(w.Answer(IDYES), L"Are you sure you want to exit?"));
    EXPECT_TRUE(w.Ended(10000));
  }
  // The stop came between two commands: a new window's probe is answered at once.
  Window again(files.File("flash.hex"), files.File("eeprom.hex"));
  ASSERT_NE(again.dialog(), nullptr);
  again.Click(IDC_CONNECT);
  EXPECT_TRUE(again.WaitForLogEnd(kConnected, 3000)) << Narrow(again.Log());
  // Without a job, Windows may end the session.
  EXPECT_NE(::SendMessageW(again.dialog(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
  EXPECT_TRUE(again.Exit());
}

// Files dropped from the shell: on a path box's frame they fill that box; elsewhere each fills
// the box its name says.
TEST(NativeWindow, DroppedFilesFillThePathBoxes) {
  test::UpdateFiles files(77, 78);
  Window w("", "");
  ASSERT_NE(w.dialog(), nullptr);
  ASSERT_TRUE(w.Drop(w.CentreOf(IDC_FLASH_PATH), {"/fw/one eeprom.hex"}));
  EXPECT_TRUE(WaitFor(
      [&] { return TextOf(w.Control(IDC_FLASH_PATH)) == Wide("/fw/one eeprom.hex"); }, 5000))
      << Narrow(TextOf(w.Control(IDC_FLASH_PATH)));
  ASSERT_TRUE(w.Drop(w.CentreOf(IDC_BROWSE_EEPROM), {"/fw/ee.hex"}));
  EXPECT_TRUE(
      WaitFor([&] { return TextOf(w.Control(IDC_EEPROM_PATH)) == Wide("/fw/ee.hex"); }, 5000));
  ASSERT_TRUE(w.Drop(w.CentreOf(IDC_LOG), {"/fw/v2-EEPROM.hex", "/fw/v2.hex"}));
  EXPECT_TRUE(
      WaitFor([&] { return TextOf(w.Control(IDC_FLASH_PATH)) == Wide("/fw/v2.hex"); }, 5000));
  EXPECT_EQ(TextOf(w.Control(IDC_EEPROM_PATH)), Wide("/fw/v2-EEPROM.hex"));
  EXPECT_TRUE(w.Exit());
}

// A device failure says why on the line under "Failed!". Runs against an instrument that answers
// its third command wrongly.
TEST(NativeWindowFaulty, DeviceFailureSaysWhy) {
  test::UpdateFiles files(79, 80);
  Window w(files.File("flash.hex"), files.File("eeprom.hex"));
  ASSERT_NE(w.dialog(), nullptr);
  w.Click(IDC_CONNECT);
  ASSERT_TRUE(w.WaitForLogEnd(kConnected, 10000)) << Narrow(w.Log());
  w.Click(IDC_GO);
  EXPECT_TRUE(
      w.WaitForLogEnd(L"Writing Flash... Failed!\r\nwrite flash page 2 (0x00400): wrong "
                      L"reply byte 0x30, expected 0x31 ('1')\r\n",
                      20000))
      << Narrow(w.Log());
  EXPECT_TRUE(w.Exit());
}

}  // namespace
}  // namespace kelvo
