#include "win/main_dialog.h"

// After windows.h (from the header), which they need.
#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <optional>
#include <vector>

#include "base/utf16_win32.h"
#include "jobs/window_session.h"
#include "link/port_list.h"
#include "win/resource.h"

using kelvo::Utf16;
using kelvo::Utf8;

namespace {

// The message the job thread sends to have a call carried out on the window's thread.
constexpr UINT kRunOnWindowThread = WM_APP + 1;  // lparam: const std::function<void()>*
constexpr UINT_PTR kTimer = 1;

std::wstring WindowText(HWND control) {
  std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(
      static_cast<size_t>(::GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return text;
}

INT_PTR CALLBACK AboutProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_INITDIALOG) {
    // Over the main window, wherever that stands, not in the middle of the screen.
    RECT owner{};
    RECT box{};
    ::GetWindowRect(::GetParent(hwnd), &owner);
    ::GetWindowRect(hwnd, &box);
    const int width = box.right - box.left;
    const int height = box.bottom - box.top;
    ::SetWindowPos(hwnd, nullptr, (owner.left + owner.right - width) / 2,
                   (owner.top + owner.bottom - height) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return TRUE;
  }
  if (message == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
    ::EndDialog(hwnd, LOWORD(wparam));
    return TRUE;
  }
  return FALSE;
}

}  // namespace

INT_PTR CKelvo_ProgrammerDlg::DoModal(HINSTANCE instance) {
  m_windowThread = ::GetCurrentThreadId();
  m_hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME));
  return ::DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_KELVO_PROGRAMMER_DIALOG), nullptr,
                           &CKelvo_ProgrammerDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CKelvo_ProgrammerDlg::DialogProc(HWND hwnd, UINT message, WPARAM wparam,
                                                  LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    ::SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
    reinterpret_cast<CKelvo_ProgrammerDlg*>(lparam)->m_hWnd = hwnd;
  }
  auto* self = reinterpret_cast<CKelvo_ProgrammerDlg*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
  return self ? self->OnMessage(message, wparam, lparam) : FALSE;
}

INT_PTR CKelvo_ProgrammerDlg::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      return TRUE;  // the focus goes to the first tab stop, the port list
    case WM_TIMER:
      if (wparam == kTimer) m_session.OnTimer();
      if (m_blockingEndSession && !JobRunning()) {
        ::ShutdownBlockReasonDestroy(m_hWnd);
        m_blockingEndSession = false;
      }
      return TRUE;
    case WM_QUERYENDSESSION:
      // A log-off or an update's restart would cut a job short, and a half-written instrument
      // does not start: refuse while one runs, and tell Windows why.
      if (JobRunning()) {
        ::ShutdownBlockReasonCreate(m_hWnd,
                                    L"The instrument's firmware is being written; stopping now "
                                    L"would leave it unable to start.");
        m_blockingEndSession = true;
        ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, FALSE);
        return TRUE;
      }
      return FALSE;  // the dialog manager's answer: yes
    case WM_ENDSESSION:
      // The session ends all the same (forced): the port is put back as on exit.
      if (wparam) m_session.Shutdown();
      return TRUE;
    case WM_COMMAND:
      if (HIWORD(wparam) == BN_CLICKED || LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        OnCommand(LOWORD(wparam));
      } else if (LOWORD(wparam) == IDC_PORT_LIST && HIWORD(wparam) == CBN_DROPDOWN) {
        FillPorts(WindowText(::GetDlgItem(m_hWnd, IDC_PORT_LIST)));  // an adapter plugged in since
      }
      return TRUE;
    case WM_DPICHANGED:
      // Moved to a monitor of another DPI: the title bar's icon at that DPI (the dialog itself is
      // scaled by the system).
      SetSmallIcon(LOWORD(wparam));
      return FALSE;
    case WM_DEVICECHANGE:
      // An adapter plugged in or pulled: the list follows, unless the user has it open.
      if (!::SendDlgItemMessageW(m_hWnd, IDC_PORT_LIST, CB_GETDROPPEDSTATE, 0, 0)) {
        FillPorts(WindowText(::GetDlgItem(m_hWnd, IDC_PORT_LIST)));
      }
      return TRUE;
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) == IDM_ABOUTBOX) {
        ::DialogBoxParamW(reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(m_hWnd, GWLP_HINSTANCE)),
                          MAKEINTRESOURCEW(IDD_ABOUTBOX), m_hWnd, &AboutProc, 0);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      m_session.OnCancel();
      return TRUE;
    case WM_DROPFILES:
      OnDropFiles(reinterpret_cast<HDROP>(wparam));
      return TRUE;
    case WM_DESTROY:
      m_session.Shutdown();
      if (m_hSmallIcon) ::DestroyIcon(m_hSmallIcon);
      return FALSE;
    case kRunOnWindowThread:
      (*reinterpret_cast<const std::function<void()>*>(lparam))();
      return TRUE;
  }
  return FALSE;
}

void CKelvo_ProgrammerDlg::FillPorts(const std::wstring& keep) {
  // In the order the system's list gives (COM2 before COM10); where it lists none, the
  // template's COM1 to COM9.
  const HWND ports = ::GetDlgItem(m_hWnd, IDC_PORT_LIST);
  ::SendMessageW(ports, CB_RESETCONTENT, 0, 0);
  const auto present = kelvo::ListSerialPorts();
  if (present.empty()) {
    for (int i = 1; i <= 9; ++i) {
      ::SendMessageW(ports, CB_ADDSTRING, 0,
                     reinterpret_cast<LPARAM>((L"COM" + std::to_wstring(i)).c_str()));
    }
  }
  for (const kelvo::PortInfo& p : present) {
    ::SendMessageW(ports, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Utf16(p.path).c_str()));
  }
  // The port chosen (or named on the command line) stays listed and selected, also when it is
  // gone: the link may still be open on it.
  LRESULT selected = 0;
  if (!keep.empty()) {
    selected = ::SendMessageW(ports, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                              reinterpret_cast<LPARAM>(keep.c_str()));
    if (selected == CB_ERR) {
      selected = ::SendMessageW(ports, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(keep.c_str()));
    }
  }
  ::SendMessageW(ports, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

void CKelvo_ProgrammerDlg::SetSmallIcon(UINT dpi) {
  // The title bar's own size at the monitor's DPI, from the icon's images, not the large one
  // scaled down.
  const auto instance = reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(m_hWnd, GWLP_HINSTANCE));
  const HICON icon = static_cast<HICON>(::LoadImageW(
      instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
      ::GetSystemMetricsForDpi(SM_CXSMICON, dpi), ::GetSystemMetricsForDpi(SM_CYSMICON, dpi), 0));
  ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon ? icon : m_hIcon));
  if (m_hSmallIcon) ::DestroyIcon(m_hSmallIcon);
  m_hSmallIcon = icon;
}

void CKelvo_ProgrammerDlg::OnInitDialog() {
  if (HMENU menu = ::GetSystemMenu(m_hWnd, FALSE)) {
    wchar_t about[64] = {};
    ::LoadStringW(reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(m_hWnd, GWLP_HINSTANCE)),
                  IDS_ABOUTBOX, about, 64);
    if (about[0] != L'\0') {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      ::AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, about);
    }
  }
  ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SetSmallIcon(::GetDpiForWindow(m_hWnd));
  // The edit control keeps 30,000 characters by default: a long session's log would stop.
  ::SendDlgItemMessageW(m_hWnd, IDC_LOG, EM_SETLIMITTEXT, 0, 0);

  FillPorts(m_options.port);
  ::SetDlgItemTextW(m_hWnd, IDC_FLASH_PATH, m_options.flash.c_str());
  ::SetDlgItemTextW(m_hWnd, IDC_EEPROM_PATH, m_options.eeprom.c_str());
  ::CheckDlgButton(m_hWnd, IDC_WRITE_TO_MCU, BST_CHECKED);

  ::SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  ::DragAcceptFiles(m_hWnd, TRUE);
  m_session.Begin();
}

void CKelvo_ProgrammerDlg::OnDropFiles(HDROP drop) {
  std::vector<std::string> files;
  const UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    std::wstring file(::DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
    file.resize(::DragQueryFileW(drop, i, file.data(), static_cast<UINT>(file.size())));
    if (!file.empty()) files.push_back(Utf8(file));
  }
  POINT at{};
  ::DragQueryPoint(drop, &at);
  ::DragFinish(drop);
  // The frames of the two path boxes, as the template places them (dialog units).
  std::optional<kelvo::Memory> memory;
  RECT flash{8, 43, 8 + 305, 43 + 33};
  RECT eeprom{9, 80, 9 + 304, 80 + 32};
  ::MapDialogRect(m_hWnd, &flash);
  ::MapDialogRect(m_hWnd, &eeprom);
  if (::PtInRect(&flash, at)) memory = kelvo::Memory::Flash;
  if (::PtInRect(&eeprom, at)) memory = kelvo::Memory::Eeprom;
  m_session.OnFilesDropped(files, memory);
}

void CKelvo_ProgrammerDlg::OnCommand(int id) {
  switch (id) {
    case IDC_CONNECT:
      m_session.OnConnect();
      break;
    case IDC_STOP:
      m_session.OnStop();
      break;
    case IDC_GO:
      m_session.OnGo();
      break;
    case IDC_BROWSE_FLASH:
      OnBrowse(IDC_FLASH_PATH, L"Flash");
      break;
    case IDC_BROWSE_EEPROM:
      OnBrowse(IDC_EEPROM_PATH, L"EEPROM");
      break;
    case IDCANCEL:
      m_session.OnCancel();
      break;
    default:  // IDOK: Enter ends nothing
      break;
  }
}

void CKelvo_ProgrammerDlg::OnBrowse(int box, const wchar_t* initial_name) {
  const bool open = ::IsDlgButtonChecked(m_hWnd, IDC_WRITE_TO_MCU) == BST_CHECKED;
  wchar_t file[32768] = {};
  wcsncpy(file, initial_name, 32767);
  OPENFILENAMEW chooser{};
  chooser.lStructSize = sizeof chooser;
  chooser.hwndOwner = m_hWnd;
  chooser.lpstrFilter = L"HEX Files (*.hex)\0*.hex\0All Files (*.*)\0*.*\0";
  chooser.lpstrFile = file;
  chooser.nMaxFile = 32768;
  chooser.lpstrDefExt = L"hex";
  // Opening needs an existing file; saving over one asks first.
  chooser.Flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_EXPLORER |
                  (open ? OFN_FILEMUSTEXIST : OFN_OVERWRITEPROMPT);
  if (open ? ::GetOpenFileNameW(&chooser) : ::GetSaveFileNameW(&chooser)) {
    ::SetDlgItemTextW(m_hWnd, box, file);
  }
}

void CKelvo_ProgrammerDlg::AppendLog(std::string_view text) {
  const HWND log = ::GetDlgItem(m_hWnd, IDC_LOG);
  // Always at the end; a user who selected log text to copy it during a job keeps the
  // selection, and the last line comes into view.
  DWORD from = 0;
  DWORD to = 0;
  ::SendMessageW(log, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
  const LRESULT end = ::GetWindowTextLengthW(log);
  ::SendMessageW(log, EM_SETSEL, end, end);
  ::SendMessageW(log, EM_REPLACESEL, FALSE,
                 reinterpret_cast<LPARAM>(Utf16(std::string(text)).c_str()));
  ::SendMessageW(log, EM_SETSEL, from, to);
  ::SendMessageW(log, EM_LINESCROLL, 0, ::SendMessageW(log, EM_GETLINECOUNT, 0, 0));
}

void CKelvo_ProgrammerDlg::SetProgress(int position) {
  ::SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

bool CKelvo_ProgrammerDlg::WriteToMcuChecked() {
  return ::IsDlgButtonChecked(m_hWnd, IDC_WRITE_TO_MCU) == BST_CHECKED;
}

bool CKelvo_ProgrammerDlg::RewriteAllEepromChecked() {
  return ::IsDlgButtonChecked(m_hWnd, IDC_REWRITE_ALL_EEPROM) == BST_CHECKED;
}

std::string CKelvo_ProgrammerDlg::PathText(kelvo::Memory memory) {
  const int id = memory == kelvo::Memory::Flash ? IDC_FLASH_PATH : IDC_EEPROM_PATH;
  return Utf8(WindowText(::GetDlgItem(m_hWnd, id)));  // the box's whole text
}

void CKelvo_ProgrammerDlg::SetPathText(kelvo::Memory memory, const std::string& path) {
  const int id = memory == kelvo::Memory::Flash ? IDC_FLASH_PATH : IDC_EEPROM_PATH;
  ::SetDlgItemTextW(m_hWnd, id, Utf16(path).c_str());
}

std::string CKelvo_ProgrammerDlg::SelectedPortName() {
  return Utf8(WindowText(::GetDlgItem(m_hWnd, IDC_PORT_LIST)));
}

void CKelvo_ProgrammerDlg::StartTimer() {
  ::SetTimer(m_hWnd, kTimer, 50, nullptr);
}

void CKelvo_ProgrammerDlg::StopTimer() {
  ::KillTimer(m_hWnd, kTimer);
}

bool CKelvo_ProgrammerDlg::Ask(std::string_view question, bool default_no) {
  // The caption is the program file's base name, as the framework's message boxes have it.
  wchar_t path[MAX_PATH] = L"Kelvo_Programmer";
  std::wstring caption = path;
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    caption.assign(path, n);
    caption.erase(0, caption.find_last_of(L"\\/") + 1);
    if (const size_t dot = caption.rfind(L'.'); dot != std::wstring::npos && dot > 0) {
      caption.erase(dot);
    }
  }
  // The session's line ends are LF; a message box takes them as they are.
  return ::MessageBoxW(m_hWnd, Utf16(std::string(question)).c_str(), caption.c_str(),
                       MB_YESNO | MB_ICONQUESTION | (default_no ? MB_DEFBUTTON2 : 0)) == IDYES;
}

void CKelvo_ProgrammerDlg::EndWindow() {
  ::EndDialog(m_hWnd, IDCANCEL);
}

void CKelvo_ProgrammerDlg::RunOnWindowThread(const std::function<void()>& f) {
  // From the job thread a sent message: carried out on the window's thread while the job waits.
  if (::GetCurrentThreadId() == m_windowThread) {
    f();
  } else {
    ::SendMessageW(m_hWnd, kRunOnWindowThread, 0, reinterpret_cast<LPARAM>(&f));
  }
}

void CKelvo_ProgrammerDlg::PumpEvents() {
  // A job's sent messages are handled by the peek itself; the rest are dispatched.
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  ::Sleep(1);
}
