// kelvo-programmer.exe: the one-window program on Windows.
#include <commctrl.h>
#include <windows.h>

#include "win/main_dialog.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  CKelvo_ProgrammerDlg dialog;
  dialog.DoModal(instance);
  return 0;
}
