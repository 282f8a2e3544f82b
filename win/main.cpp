// kelvo-programmer.exe: the one-window program on Windows.
#include <windows.h>

// After windows.h, which it needs.
#include <commctrl.h>

#include "win/main_dialog.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  CKelvo_ProgrammerDlg dialog;
  dialog.DoModal(instance);
  return 0;
}
