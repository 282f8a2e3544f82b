/*
 * Lets a job on another thread write to the dialog's log and progress bar and read its choices and
 * paths. Each call runs as a lambda on the dialog's thread while the caller waits, so that thread
 * must keep handling events.
 */
#include "ui/window_job_host.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QRadioButton>
#include <QThread>

#include "ui/main_dialog.h"

template <typename F>
auto WindowJobHost::OnWindowThread(F f) {
  using R = decltype(f());
  // A blocking queued call to the caller's own thread would deadlock, so there the function runs
  // directly.
  if (QThread::currentThread() == dialog_.thread()) return f();
  if constexpr (std::is_void_v<R>) {
    QMetaObject::invokeMethod(&dialog_, f, Qt::BlockingQueuedConnection);
  } else {
    // The blocking call fills this local before returning, so its address stays valid; R must be
    // default-constructible.
    R result{};
    QMetaObject::invokeMethod(&dialog_, f, Qt::BlockingQueuedConnection, &result);
    return result;
  }
}

void WindowJobHost::AppendLog(std::string_view text) {
  const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  OnWindowThread([this, q] { dialog_.AppendLog(q); });
}

void WindowJobHost::SetProgress(int position) {
  OnWindowThread([this, position] { dialog_.m_pProgress->setValue(position); });
}

bool WindowJobHost::WriteToMcu() {
  return OnWindowThread([this] { return dialog_.m_pWriteToMcu->isChecked(); });
}

bool WindowJobHost::RewriteAllEeprom() {
  return OnWindowThread([this] { return dialog_.m_pRewriteAllEeprom->isChecked(); });
}

std::string WindowJobHost::ReadPath(kelvo::PathBox box) {
  // The box's whole text: cutting it short would open or replace a different file.
  return OnWindowThread([this, box] {
    QLineEdit* edit = box == kelvo::PathBox::Flash ? dialog_.m_pFlashPath : dialog_.m_pEepromPath;
    return edit->text().toStdString();
  });
}
