#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "jobs/programmer.h"

// The main window on Windows: dialog template 102, driven by its dialog procedure, the 50 ms
// timer of the connection controller, and the job host that reaches the window by sent messages.
class CKelvo_ProgrammerDlg final : public kelvo::JobHost {
 public:
  CKelvo_ProgrammerDlg();
  // Runs the window modally until the exit question is answered Yes.
  INT_PTR DoModal(HINSTANCE instance);

  // The job host: called on the job thread, each is carried out on the window's thread while
  // the job waits (SendMessage), as the window's own calls are.
  void AppendLog(std::string_view text) override;
  void SetProgress(int position) override;
  bool WriteToMcu() override;
  bool RewriteAllEeprom() override;
  std::string ReadPath(kelvo::PathBox box) override;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR OnMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void OnInitDialog();
  void OnCommand(int id);
  void OnConnect();
  void OnBrowse(int box, const wchar_t* initial_name);
  void OnClose();
  void OnCancel();
  void FinishJob();
  void AppendLogNow(const std::wstring& text);

  HWND m_hWnd = nullptr;
  HICON m_hIcon = nullptr;
  std::unique_ptr<kelvo::Programmer> m_programmer;
  bool m_closeRequested = false;
};
