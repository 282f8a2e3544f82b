#include "win/main_dialog.h"

// After windows.h (from the header), which they need.
#include <commctrl.h>
#include <commdlg.h>

#include "link/port_list.h"
#include "win/resource.h"

namespace {

// Messages the job thread sends to the window's thread.
enum : UINT {
  kAppendLog = WM_APP + 1,  // lparam: const std::wstring*
  kSetProgress,             // wparam: position
  kWriteToMcu,              // result: checked
  kRewriteAllEeprom,        // result: checked
  kReadPath,                // wparam: the box's id; lparam: std::wstring* to fill
};
constexpr UINT_PTR kTimer = 1;

constexpr const wchar_t* kInstructions[] = {
    L"1) Turn off the Instrument;\r\n",
    L"2) Connect the Instrument to the PC;\r\n",
    L"3) Select port;\r\n",
    L"4) Press \"Connect\";\r\n",
    L"5) Turn on the Instrument;\r\n",
    L"6) Select \"Write to MCU\" to update firmware, or \"Read from MCU\" to save current \r\n"
    L"    firmware to files (Flash & EEPROM).\r\n"
    L"    Leave \"Rewrite All EEPROM Data\" unchecked!;\r\n",
    L"7) Select files (Flash & EEPROM);\r\n",
    L"8) Press \"Go!\", process will take about 60 seconds, see the results in the Log window;\r\n",
    L"9) Close the program.\r\n\r\n",
};

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
  return text;
}

std::wstring WindowText(HWND control) {
  std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(
      static_cast<size_t>(::GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return text;
}

INT_PTR CALLBACK AboutProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_INITDIALOG) return TRUE;
  if (message == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
    ::EndDialog(hwnd, LOWORD(wparam));
    return TRUE;
  }
  return FALSE;
}

}  // namespace

CKelvo_ProgrammerDlg::CKelvo_ProgrammerDlg()
    : m_programmer(std::make_unique<kelvo::Programmer>(*this)) {}

INT_PTR CKelvo_ProgrammerDlg::DoModal(HINSTANCE instance) {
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
      if (wparam == kTimer) m_programmer->controller().OnTimer();
      return TRUE;
    case WM_COMMAND:
      if (HIWORD(wparam) == BN_CLICKED || LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        OnCommand(LOWORD(wparam));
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
      OnClose();
      OnCancel();
      return TRUE;
    case kAppendLog:
      AppendLogNow(*reinterpret_cast<const std::wstring*>(lparam));
      return TRUE;
    case kSetProgress:
      ::SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETPOS, wparam, 0);
      return TRUE;
    case kWriteToMcu:
    case kRewriteAllEeprom: {
      const int id = message == kWriteToMcu ? IDC_WRITE_TO_MCU : IDC_REWRITE_ALL_EEPROM;
      ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, ::IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED);
      return TRUE;
    }
    case kReadPath:
      *reinterpret_cast<std::wstring*>(lparam) =
          WindowText(::GetDlgItem(m_hWnd, static_cast<int>(wparam)));
      return TRUE;
  }
  return FALSE;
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
  ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

  // The COM ports present; where the system lists none, the template's COM1 to COM9.
  const HWND ports = ::GetDlgItem(m_hWnd, IDC_PORT_LIST);
  const auto present = kelvo::ListSerialPorts();
  if (present.empty()) {
    for (int i = 1; i <= 9; ++i) {
      ::SendMessageW(ports, CB_ADDSTRING, 0,
                     reinterpret_cast<LPARAM>((L"COM" + std::to_wstring(i)).c_str()));
    }
  }
  for (const kelvo::PortInfo& p : present) {
    ::SendMessageW(ports, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(p.path).c_str()));
  }
  ::SendMessageW(ports, CB_SETCURSEL, 0, 0);
  ::CheckDlgButton(m_hWnd, IDC_WRITE_TO_MCU, BST_CHECKED);

  const HWND log = ::GetDlgItem(m_hWnd, IDC_LOG);
  for (const wchar_t* text : kInstructions) {
    ::SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
  }
  ::SendMessageW(log, EM_LINESCROLL, 0, ::SendMessageW(log, EM_GETLINECOUNT, 0, 0));
  ::SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  ::SetTimer(m_hWnd, kTimer, 50, nullptr);
}

void CKelvo_ProgrammerDlg::OnCommand(int id) {
  kelvo::Controller& c = m_programmer->controller();
  switch (id) {
    case IDC_CONNECT:
      OnConnect();
      break;
    case IDC_STOP:
      c.OnStop();
      break;
    case IDC_GO:
      c.OnGo();
      break;
    case IDC_BROWSE_FLASH:
      OnBrowse(IDC_FLASH_PATH, L"Flash");
      break;
    case IDC_BROWSE_EEPROM:
      OnBrowse(IDC_EEPROM_PATH, L"EEPROM");
      break;
    case IDCANCEL:
      OnCancel();
      break;
    default:  // IDOK: Enter ends nothing
      break;
  }
}

void CKelvo_ProgrammerDlg::OnConnect() {
  const std::string port = Utf8(WindowText(::GetDlgItem(m_hWnd, IDC_PORT_LIST)));
  kelvo::PortError error;
  const bool was_open = m_programmer->port().IsOpen();
  if (!m_programmer->controller().OnConnect(port, &error) && !was_open) {
    AppendLogNow(Wide(kelvo::DescribePortError(error)) + L"\r\n");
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
  // Opening needs an existing file; saving asks no question about one.
  chooser.Flags =
      OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_EXPLORER | (open ? OFN_FILEMUSTEXIST : 0);
  if (open ? ::GetOpenFileNameW(&chooser) : ::GetSaveFileNameW(&chooser)) {
    ::SetDlgItemTextW(m_hWnd, box, file);
  }
}

void CKelvo_ProgrammerDlg::OnClose() {
  m_programmer->controller().ClosePort();  // settings put back, nothing logged
  ::KillTimer(m_hWnd, kTimer);
  m_closeRequested = true;
}

void CKelvo_ProgrammerDlg::OnCancel() {
  const bool after_close = m_closeRequested;
  m_closeRequested = false;
  if (::MessageBoxW(m_hWnd, L"Are you sure you want to exit?", L"Kelvo_Programmer",
                    MB_YESNO | MB_ICONQUESTION) == IDNO) {
    if (after_close) {
      m_programmer->controller().ResumeAfterClosedPort();
      ::SetTimer(m_hWnd, kTimer, 50, nullptr);
    }
    return;
  }
  m_programmer->controller().ClosePort();
  FinishJob();
  ::KillTimer(m_hWnd, kTimer);
  ::EndDialog(m_hWnd, IDCANCEL);
}

// A running job uses this window until it ends: its transfers fail at once on the closed port,
// and its sent messages are handled while the window waits.
void CKelvo_ProgrammerDlg::FinishJob() {
  kelvo::ThreadJobRunner& jobs = m_programmer->jobs();
  if (!jobs.Active()) return;
  while (!jobs.HasEnded()) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  }
  jobs.Reap();
}

void CKelvo_ProgrammerDlg::AppendLogNow(const std::wstring& text) {
  const HWND log = ::GetDlgItem(m_hWnd, IDC_LOG);
  // Always at the end, whatever the user selected in the log.
  const LRESULT end = ::GetWindowTextLengthW(log);
  ::SendMessageW(log, EM_SETSEL, end, end);
  ::SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  ::SendMessageW(log, EM_LINESCROLL, 0, ::SendMessageW(log, EM_GETLINECOUNT, 0, 0));
}

void CKelvo_ProgrammerDlg::AppendLog(std::string_view text) {
  const std::wstring wide = Wide(text);
  ::SendMessageW(m_hWnd, kAppendLog, 0, reinterpret_cast<LPARAM>(&wide));
}

void CKelvo_ProgrammerDlg::SetProgress(int position) {
  ::SendMessageW(m_hWnd, kSetProgress, static_cast<WPARAM>(position), 0);
}

bool CKelvo_ProgrammerDlg::WriteToMcu() {
  return ::SendMessageW(m_hWnd, kWriteToMcu, 0, 0) != 0;
}

bool CKelvo_ProgrammerDlg::RewriteAllEeprom() {
  return ::SendMessageW(m_hWnd, kRewriteAllEeprom, 0, 0) != 0;
}

std::string CKelvo_ProgrammerDlg::ReadPath(kelvo::PathBox box) {
  std::wstring path;
  ::SendMessageW(m_hWnd, kReadPath, box == kelvo::PathBox::Flash ? IDC_FLASH_PATH : IDC_EEPROM_PATH,
                 reinterpret_cast<LPARAM>(&path));
  return Utf8(path);  // the box's whole text
}
