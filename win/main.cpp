// kelvo-programmer.exe: the one-window program on Windows.
#include <windows.h>

// After windows.h, which they need.
#include <commctrl.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "win/main_dialog.h"

namespace {

// Fills a WindowOptions from the command line and runs the main dialog with it until that closes.
// Arguments that do not parse bring up this usage text instead, and the process ends with code 2
// before the dialog is created.
constexpr const wchar_t* kUsage =
    L"kelvo-programmer [--port COMn] [--flash FILE.hex] [--eeprom FILE.hex]\n\n"
    L"--port\tlist this port and select it\n"
    L"--flash\tput this file in the flash path box\n"
    L"--eeprom\tput this file in the EEPROM path box";

// The command line as the system holds it, in UTF-16: names in any script arrive whole.
bool ParseOptions(WindowOptions& options) {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return false;
  bool ok = true;
  // Index 0 is the program's name. For --port COM3, i is 1 at the option and 2 after its value is
  // taken, so the next option is read at 3.
  for (int i = 1; i < argc && ok; ++i) {
    const std::wstring arg = argv[i];
    std::wstring* value = arg == L"--port"     ? &options.port
                          : arg == L"--flash"  ? &options.flash
                          : arg == L"--eeprom" ? &options.eeprom
                                               : nullptr;
    // An unknown option, or one with nothing after it, ends the loop and fails the parse.
    ok = value != nullptr && i + 1 < argc;
    if (ok) *value = argv[++i];
  }
  ::LocalFree(argv);
  return ok;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  WindowOptions options;
  if (!ParseOptions(options)) {
    ::MessageBoxW(nullptr, kUsage, L"kelvo-programmer", MB_OK | MB_ICONINFORMATION);
    return 2;
  }
  // The progress bar's window class has to be registered before the dialog creates its controls.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  CKelvo_ProgrammerDlg dialog(options);
  dialog.DoModal(instance);
  return 0;
}
