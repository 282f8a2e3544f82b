#pragma once

#include <windows.h>

#include <string>

#include "jobs/window_session.h"

// The main window on Windows: dialog template 102, driven by its dialog procedure and the 50 ms
// timer; the toolkit's side of the window session.
class CKelvo_ProgrammerDlg final : private kelvo::WindowView {
 public:
  CKelvo_ProgrammerDlg() = default;
  // Runs the window modally until the exit question is answered Yes.
  INT_PTR DoModal(HINSTANCE instance);

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR OnMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void OnInitDialog();
  void OnCommand(int id);
  void OnBrowse(int box, const wchar_t* initial_name);

  // The window session's view.
  void AppendLog(std::string_view text) override;
  void SetProgress(int position) override;
  bool WriteToMcuChecked() override;
  bool RewriteAllEepromChecked() override;
  std::string PathText(kelvo::PathBox box) override;
  std::string SelectedPortName() override;
  void StartTimer() override;
  void StopTimer() override;
  bool AskToExit() override;
  void EndWindow() override;
  void RunOnWindowThread(const std::function<void()>& f) override;
  void PumpEvents() override;

  HWND m_hWnd = nullptr;
  HICON m_hIcon = nullptr;
  DWORD m_windowThread = 0;
  kelvo::WindowSession m_session{*this};
};
