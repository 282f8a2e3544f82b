#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "jobs/programmer.h"
#include "link/port_list.h"
#include "ui/window_job_host.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

// The main window: port, mode, files, progress, log; and the connection controller's timer.
class CKelvo_ProgrammerDlg : public QDialog {
  Q_OBJECT

 public:
  // extra_ports: device paths given on the command line; the last one is selected.
  explicit CKelvo_ProgrammerDlg(QStringList extra_ports = {}, QWidget* parent = nullptr);
  ~CKelvo_ProgrammerDlg() override;

  // Appends text at the end of the log, leaving the user's selection alone, and keeps the last
  // line in view when the view was at the end.
  void AppendLog(const QString& text);
  // Lists a device path beside the ports found, and selects it.
  void AddPort(const QString& path);
  // Takes the port list anew, keeping the selection and the paths added by hand.
  void RefreshPorts();
  // The device path of the selected port.
  QString SelectedPort() const;

  kelvo::Controller& controller() { return m_programmer->controller(); }
  kelvo::Programmer& programmer() { return *m_programmer; }
  // Tests use the toolkit's own choosers, which they can drive.
  void setNativeChoosers(bool native) { m_nativeChoosers = native; }
  // Where the port list comes from: the machine's serial devices, or a test's list of adapters
  // that come and go.
  void setPortSource(std::function<std::vector<kelvo::PortInfo>()> source) {
    m_portSource = std::move(source);
  }
  // The largest gap between two ticks seen so far, in milliseconds.
  qint64 maxTickGapMs() const { return m_maxTickGapMs; }
  void resetTickGap() { m_maxTickGapMs = 0; }

  // Controls, looked up by the job host and tests.
  QComboBox* m_pPortList = nullptr;
  QCheckBox* m_pRewriteAllEeprom = nullptr;
  QRadioButton* m_pWriteToMcu = nullptr;
  QRadioButton* m_pReadFromMcu = nullptr;
  QLineEdit* m_pFlashPath = nullptr;
  QLineEdit* m_pEepromPath = nullptr;
  QProgressBar* m_pProgress = nullptr;
  QPlainTextEdit* m_pLog = nullptr;

 public slots:
  void OnConnect();
  void OnStop();
  void OnGo();
  void OnBrowseFlash();
  void OnBrowseEeprom();
  void OnAbout();
  void OnTimer();

 protected:
  void accept() override { OnOK(); }
  void reject() override { OnCancel(); }
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  // Enter clicks the push button that has the focus and does nothing anywhere else: the window
  // has no default button, and OnOK is empty.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildControls();
  void OnInitDialog();
  void OnOK() {}
  void OnCancel();
  void OnClose();
  void Browse(QLineEdit* box, const QString& initial_name);
  // Waits, keeping the window's events going, until a running job has ended and is reaped.
  void FinishJob();

  QIcon m_hIcon;
  QStringList m_extraPorts;
  std::function<std::vector<kelvo::PortInfo>()> m_portSource = [] {
    return kelvo::ListSerialPorts();
  };
  WindowJobHost m_host{*this};
  std::unique_ptr<kelvo::Programmer> m_programmer;
  QTimer m_timer;
  QTimer m_portWatch;  // takes the port list anew about once a second while no port is open
  QPushButton* m_pConnect = nullptr;
  QPushButton* m_pStop = nullptr;
  QPushButton* m_pBrowseFlash = nullptr;
  QPushButton* m_pBrowseEeprom = nullptr;
  QPushButton* m_pGo = nullptr;
  bool m_closeRequested = false;
  bool m_nativeChoosers = true;
  QElapsedTimer m_sinceTick;
  qint64 m_maxTickGapMs = 0;
};
