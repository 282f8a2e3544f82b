#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "jobs/window_session.h"
#include "link/port_list.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

// The main window: port, mode, files, progress, log; the toolkit's side of the window session.
class CKelvo_ProgrammerDlg : public QDialog, private kelvo::WindowView {
  Q_OBJECT

 public:
  // extra_ports: device paths given on the command line; the last one is selected.
  explicit CKelvo_ProgrammerDlg(QStringList extra_ports = {}, QWidget* parent = nullptr);
  ~CKelvo_ProgrammerDlg() override;

  // Appends text at the end of the log and scrolls to the last line, leaving the user's
  // selection alone.
  void AppendLog(const QString& text);
  QString LogText() const;
  // The two path boxes' texts.
  void SetPaths(const QString& flash, const QString& eeprom);
  // Lists a device path beside the ports found, and selects it.
  void AddPort(const QString& path);
  // Takes the port list anew, keeping the selection and the paths added by hand.
  void RefreshPorts();
  // The device path of the selected port.
  QString SelectedPort() const;

  kelvo::Controller& controller() { return m_session.controller(); }
  kelvo::Session& session() { return m_session.session(); }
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
  void reject() override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  // Enter clicks the push button that has the focus and does nothing anywhere else: the window
  // has no default button, and OnOK is empty.
  void keyPressEvent(QKeyEvent* event) override;
  // Files dropped on the window or on a path box fill the path boxes.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void OnInitDialog();
  void OnOK() {}
  void Browse(QLineEdit* box, const QString& initial_name);
  // Only the chosen job button is a Tab stop; the arrow keys still reach the other.
  void FollowJobChoice();
  // The memory whose box (or frame or Browse button) lies under a point of the window.
  std::optional<kelvo::Memory> MemoryAt(const QPoint& point) const;

  // The window session's view.
  void AppendLog(std::string_view text) override;
  void SetProgress(int position) override;
  bool WriteToMcuChecked() override;
  bool RewriteAllEepromChecked() override;
  std::string PathText(kelvo::Memory memory) override;
  void SetPathText(kelvo::Memory memory, const std::string& path) override;
  std::string SelectedPortName() override { return SelectedPort().toStdString(); }
  void StartTimer() override;
  void StopTimer() override { m_timer.stop(); }
  bool Ask(std::string_view question, bool default_no) override;
  void EndWindow() override { QDialog::reject(); }
  void RunOnWindowThread(const std::function<void()>& f) override;
  void PumpEvents() override;

  QIcon m_hIcon;
  QStringList m_extraPorts;
  std::function<std::vector<kelvo::PortInfo>()> m_portSource = [] {
    return kelvo::ListSerialPorts();
  };
  QTimer m_timer;
  QTimer m_portWatch;  // takes the port list anew about once a second while no port is open
  kelvo::WindowSession m_session{*this};
  QComboBox* m_pPortList = nullptr;
  QCheckBox* m_pRewriteAllEeprom = nullptr;
  QRadioButton* m_pWriteToMcu = nullptr;
  QRadioButton* m_pReadFromMcu = nullptr;
  QLineEdit* m_pFlashPath = nullptr;
  QLineEdit* m_pEepromPath = nullptr;
  QProgressBar* m_pProgress = nullptr;
  QPlainTextEdit* m_pLog = nullptr;
  QPushButton* m_pConnect = nullptr;
  QPushButton* m_pStop = nullptr;
  QPushButton* m_pBrowseFlash = nullptr;
  QPushButton* m_pBrowseEeprom = nullptr;
  QPushButton* m_pGo = nullptr;
  bool m_nativeChoosers = true;
  bool m_placed = false;
  QElapsedTimer m_sinceTick;
  qint64 m_maxTickGapMs = 0;
};
