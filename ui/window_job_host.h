#pragma once

#include <QPointer>

#include "jobs/job_host.h"

class CKelvo_ProgrammerDlg;

// The window as the jobs' host. Calls from the job thread are carried out on the user-interface
// thread while the job waits (blocking queued), as a sent window message would be; calls from
// the user-interface thread itself go straight through.
class WindowJobHost final : public kelvo::JobHost {
 public:
  explicit WindowJobHost(CKelvo_ProgrammerDlg& dialog) : dialog_(dialog) {}

  void AppendLog(std::string_view text) override;
  void SetProgress(int position) override;
  bool WriteToMcu() override;
  bool RewriteAllEeprom() override;
  std::string ReadPath(kelvo::PathBox box) override;

 private:
  template <typename F>
  auto OnWindowThread(F f);

  CKelvo_ProgrammerDlg& dialog_;
};
