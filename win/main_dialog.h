#pragma once

#include <windows.h>

#include <string>

#include "jobs/window_session.h"

// What the command line asks of the window.
struct WindowOptions {
  std::wstring port;    // --port COMn: listed and selected
  std::wstring flash;   // --flash FILE: put in the flash path box
  std::wstring eeprom;  // --eeprom FILE: put in the EEPROM path box
};

// The main window on Windows: dialog template 102, driven by its dialog procedure and the 50 ms
// timer; the toolkit's side of the window session.
class CKelvo_ProgrammerDlg final : private kelvo::WindowView {
 public:
  explicit CKelvo_ProgrammerDlg(WindowOptions options = {}) : m_options(std::move(options)) {}
  // Runs the window modally until the exit question is answered Yes.
  INT_PTR DoModal(HINSTANCE instance);

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR OnMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void OnInitDialog();
  void OnCommand(int id);
  void OnBrowse(int box, const wchar_t* initial_name);
  // Files dropped from the shell: on a path box's frame they fill that box.
  void OnDropFiles(HDROP drop);
  // Lists the ports present and selects keep (listed even when it is gone).
  void FillPorts(const std::wstring& keep);
  bool JobRunning() { return m_session.controller().state() == kelvo::ConnState::JobRunning; }

  // The window session's view.
  void AppendLog(std::string_view text) override;
  void SetProgress(int position) override;
  bool WriteToMcuChecked() override;
  bool RewriteAllEepromChecked() override;
  std::string PathText(kelvo::Memory memory) override;
  void SetPathText(kelvo::Memory memory, const std::string& path) override;
  std::string SelectedPortName() override;
  void StartTimer() override;
  void StopTimer() override;
  bool Ask(std::string_view question, bool default_no) override;
  void EndWindow() override;
  void RunOnWindowThread(const std::function<void()>& f) override;
  void PumpEvents() override;

  // The title bar's icon, at dpi.
  void SetSmallIcon(UINT dpi);

  WindowOptions m_options;
  HWND m_hWnd = nullptr;
  HICON m_hIcon = nullptr;
  HICON m_hSmallIcon = nullptr;
  bool m_blockingEndSession = false;  // a log-off is refused while a job runs
  DWORD m_windowThread = 0;
  kelvo::WindowSession m_session{*this};
};
