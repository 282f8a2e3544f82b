#include "ui/main_dialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QThread>
#include <QTreeView>
#include <algorithm>
#include <functional>
#include <vector>

#include "link/port_list.h"
#include "ui/about_dialog.h"
#include "ui/dialog_units.h"

// The icon lives in a static library; without a reference the linker drops it.
static void InitKelvoResources() {
  Q_INIT_RESOURCE(kelvo);
}

namespace {

// The port list, taken anew each time it is opened.
class PortComboBox final : public QComboBox {
 public:
  PortComboBox(QWidget* parent, std::function<void()> before_open)
      : QComboBox(parent), before_open_(std::move(before_open)) {}
  void showPopup() override {
    before_open_();
    QComboBox::showPopup();
  }

 private:
  std::function<void()> before_open_;
};

// The local files a drag carries; empty when it carries anything else.
std::vector<std::string> DroppedFiles(const QMimeData* data) {
  std::vector<std::string> files;
  if (data == nullptr || !data->hasUrls()) return files;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) return {};
    files.push_back(url.toLocalFile().toStdString());
  }
  return files;
}

// The log box shows lines; the program's texts end their lines with CR LF.
QString LogLines(const QString& text) {
  QString lines = text;
  lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return lines;
}

}  // namespace

CKelvo_ProgrammerDlg::CKelvo_ProgrammerDlg(QStringList extra_ports, QWidget* parent)
    : QDialog(parent), m_extraPorts(std::move(extra_ports)) {
  InitKelvoResources();
  for (int size : {16, 32, 48})
    m_hIcon.addFile(QStringLiteral(":/kelvo/icon-%1.png").arg(size), QSize(size, size));
  BuildControls();
  OnInitDialog();
}

CKelvo_ProgrammerDlg::~CKelvo_ProgrammerDlg() {
  // The job thread uses this window until it ends, so the window waits for it.
  m_session.Shutdown();
}

void CKelvo_ProgrammerDlg::BuildControls() {
  setWindowTitle(QStringLiteral("Kelvo Programmer256 - Velmora LLC"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // The template's 8-point dialog font, in the desktop's own family.
  QFont dialog_font = font();
  dialog_font.setPointSize(8);
  setFont(dialog_font);
  const DialogUnits du(font());
  setFixedSize(du.X(320), du.Y(230));

  auto place = [&du](QWidget* w, const char* name, int x, int y, int width, int height) {
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(du.ToPixels(x, y, width, height));
    return w;
  };
  auto button = [&](const char* caption, const char* name, int x, int y) {
    auto* b = new QPushButton(QString::fromLatin1(caption), this);
    // No button is ever the default, or Enter in a path box would click it.
    b->setAutoDefault(false);
    place(b, name, x, y, 50, 14);
    return b;
  };

  m_pPortList = new PortComboBox(this, [this] { RefreshPorts(); });
  place(m_pPortList, "portList", 15, 18, 48, 14);
  m_pConnect = button("Connect", "connectButton", 78, 18);
  m_pStop = button("Stop", "stopButton", 139, 18);
  m_pRewriteAllEeprom = new QCheckBox(QStringLiteral("Rewrite All EEPROM Data"), this);
  place(m_pRewriteAllEeprom, "rewriteAllEeprom", 204, 6, 97, 10);
  m_pWriteToMcu = new QRadioButton(QStringLiteral("Write to MCU"), this);
  place(m_pWriteToMcu, "writeToMcu", 204, 18, 59, 10);
  m_pReadFromMcu = new QRadioButton(QStringLiteral("Read from MCU"), this);
  place(m_pReadFromMcu, "readFromMcu", 204, 30, 66, 10);

  QGroupBox* groups[] = {
      static_cast<QGroupBox*>(
          place(new QGroupBox(QStringLiteral("Port:"), this), "portGroup", 7, 7, 188, 31)),
      static_cast<QGroupBox*>(place(new QGroupBox(QStringLiteral("Flash Hex File:"), this),
                                    "flashGroup", 8, 43, 305, 33)),
      static_cast<QGroupBox*>(place(new QGroupBox(QStringLiteral("EEPROM Hex File:"), this),
                                    "eepromGroup", 9, 80, 304, 32)),
  };
  m_pFlashPath = new QLineEdit(this);
  place(m_pFlashPath, "flashPath", 13, 56, 235, 14);
  m_pBrowseFlash = button("Browse...", "browseFlash", 255, 57);
  m_pEepromPath = new QLineEdit(this);
  place(m_pEepromPath, "eepromPath", 15, 92, 234, 14);
  m_pBrowseEeprom = button("Browse...", "browseEeprom", 256, 92);
  m_pProgress = new QProgressBar(this);
  place(m_pProgress, "progress", 14, 118, 232, 14);
  m_pProgress->setTextVisible(false);
  // A sunken trough, so the empty bar does not pass for another text box.
  m_pProgress->setStyleSheet(
      QStringLiteral("QProgressBar { border: 1px solid palette(dark); border-radius: 3px;"
                     " background: palette(mid); }"
                     "QProgressBar::chunk { background: palette(highlight); margin: 1px; }"));
  m_pGo = button("Go!", "goButton", 256, 117);
  m_pLog = new QPlainTextEdit(this);
  place(m_pLog, "log", 7, 140, 306, 83);
  m_pLog->setReadOnly(true);
  m_pLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  m_pLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_pLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_pLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_pLog->setUndoRedoEnabled(false);
  // Group frames lie beneath the controls they frame, with the title on the frame's top line,
  // as the template draws them (the style's own puts it above the frame, over the controls).
  for (QGroupBox* g : groups) {
    g->setFocusPolicy(Qt::NoFocus);
    g->setStyleSheet(QStringLiteral(
        "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 0.5em; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
        " left: 6px; padding: 0 2px; }"));
    g->lower();
  }

  QWidget* tab_order[] = {m_pPortList,   m_pConnect,      m_pStop,      m_pRewriteAllEeprom,
                          m_pWriteToMcu, m_pReadFromMcu,  m_pFlashPath, m_pBrowseFlash,
                          m_pEepromPath, m_pBrowseEeprom, m_pGo,        m_pLog};
  for (size_t i = 1; i < std::size(tab_order); ++i) setTabOrder(tab_order[i - 1], tab_order[i]);
  connect(m_pWriteToMcu, &QRadioButton::toggled, this, &CKelvo_ProgrammerDlg::FollowJobChoice);

  setAcceptDrops(true);
  for (QLineEdit* box : {m_pFlashPath, m_pEepromPath}) box->installEventFilter(this);

  // The message table.
  connect(m_pBrowseFlash, &QPushButton::clicked, this, &CKelvo_ProgrammerDlg::OnBrowseFlash);
  connect(m_pBrowseEeprom, &QPushButton::clicked, this, &CKelvo_ProgrammerDlg::OnBrowseEeprom);
  connect(m_pConnect, &QPushButton::clicked, this, &CKelvo_ProgrammerDlg::OnConnect);
  connect(m_pStop, &QPushButton::clicked, this, &CKelvo_ProgrammerDlg::OnStop);
  connect(m_pGo, &QPushButton::clicked, this, &CKelvo_ProgrammerDlg::OnGo);
  connect(&m_timer, &QTimer::timeout, this, &CKelvo_ProgrammerDlg::OnTimer);
  // X11 offers programs no window menu: the About item lives in the context menu and on F1.
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help, &QShortcut::activated, this, &CKelvo_ProgrammerDlg::OnAbout);
}

void CKelvo_ProgrammerDlg::OnInitDialog() {
  // The port list: the devices present plus those named on the command line, the last of these
  // selected. It is taken anew whenever it is opened, and while idle when adapters come or go.
  RefreshPorts();
  if (!m_extraPorts.isEmpty()) {
    m_pPortList->setCurrentIndex(m_pPortList->findData(m_extraPorts.last()));
  }
  connect(m_pPortList, &QComboBox::currentIndexChanged, this, [this] {
    m_pPortList->setToolTip(m_pPortList->currentData(Qt::ToolTipRole).toString());
  });
  m_pPortList->setToolTip(m_pPortList->currentData(Qt::ToolTipRole).toString());
  connect(&m_portWatch, &QTimer::timeout, this, [this] {
    if (controller().state() == kelvo::ConnState::Idle && !m_pPortList->view()->isVisible())
      RefreshPorts();
  });
  m_portWatch.start(1000);

  setWindowIcon(m_hIcon);
  m_pWriteToMcu->setChecked(true);
  FollowJobChoice();

  m_pProgress->setRange(0, 100);
  m_session.Begin();
  m_pPortList->setFocus();
}

void CKelvo_ProgrammerDlg::AppendLog(const QString& text) {
  // Always at the end, through a cursor of its own: a user who selects log text to copy it
  // during a job keeps that text and the selection, and the last line stays in view.
  QTextCursor end(m_pLog->document());
  end.movePosition(QTextCursor::End);
  end.insertText(LogLines(text));
  m_pLog->verticalScrollBar()->setValue(m_pLog->verticalScrollBar()->maximum());
}

QString CKelvo_ProgrammerDlg::LogText() const {
  return m_pLog->toPlainText();
}

void CKelvo_ProgrammerDlg::SetPaths(const QString& flash, const QString& eeprom) {
  m_pFlashPath->setText(flash);
  m_pEepromPath->setText(eeprom);
}

void CKelvo_ProgrammerDlg::AppendLog(std::string_view text) {
  AppendLog(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void CKelvo_ProgrammerDlg::SetProgress(int position) {
  m_pProgress->setValue(position);
}

bool CKelvo_ProgrammerDlg::WriteToMcuChecked() {
  return m_pWriteToMcu->isChecked();
}

bool CKelvo_ProgrammerDlg::RewriteAllEepromChecked() {
  return m_pRewriteAllEeprom->isChecked();
}

std::string CKelvo_ProgrammerDlg::PathText(kelvo::Memory memory) {
  return (memory == kelvo::Memory::Flash ? m_pFlashPath : m_pEepromPath)->text().toStdString();
}

void CKelvo_ProgrammerDlg::StartTimer() {
  m_sinceTick.restart();
  m_timer.start(50);
}

void CKelvo_ProgrammerDlg::SetPathText(kelvo::Memory memory, const std::string& path) {
  (memory == kelvo::Memory::Flash ? m_pFlashPath : m_pEepromPath)
      ->setText(QString::fromStdString(path));
}

bool CKelvo_ProgrammerDlg::Ask(std::string_view question, bool default_no) {
  return QMessageBox::question(
             this, QApplication::applicationName(),
             QString::fromUtf8(question.data(), static_cast<qsizetype>(question.size())),
             QMessageBox::Yes | QMessageBox::No,
             default_no ? QMessageBox::No : QMessageBox::Yes) == QMessageBox::Yes;
}

void CKelvo_ProgrammerDlg::FollowJobChoice() {
  const bool write = m_pWriteToMcu->isChecked();
  m_pWriteToMcu->setFocusPolicy(write ? Qt::StrongFocus : Qt::ClickFocus);
  m_pReadFromMcu->setFocusPolicy(write ? Qt::ClickFocus : Qt::StrongFocus);
}

std::optional<kelvo::Memory> CKelvo_ProgrammerDlg::MemoryAt(const QPoint& point) const {
  for (const kelvo::Memory memory : {kelvo::Memory::Flash, kelvo::Memory::Eeprom}) {
    const bool flash = memory == kelvo::Memory::Flash;
    const char* group = flash ? "flashGroup" : "eepromGroup";
    if (const auto* frame = findChild<QWidget*>(QString::fromLatin1(group));
        frame && frame->geometry().contains(point)) {
      return memory;
    }
  }
  return std::nullopt;
}

void CKelvo_ProgrammerDlg::dragEnterEvent(QDragEnterEvent* event) {
  if (!DroppedFiles(event->mimeData()).empty()) event->acceptProposedAction();
}

void CKelvo_ProgrammerDlg::dropEvent(QDropEvent* event) {
  const std::vector<std::string> files = DroppedFiles(event->mimeData());
  if (files.empty()) return;
  m_session.OnFilesDropped(files, MemoryAt(event->position().toPoint()));
  event->acceptProposedAction();
}

bool CKelvo_ProgrammerDlg::eventFilter(QObject* watched, QEvent* event) {
  // A path box takes a dropped file as its path, not as the text of its address.
  const bool flash = watched == m_pFlashPath;
  if (flash || watched == m_pEepromPath) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (!DroppedFiles(drag->mimeData()).empty()) {
        drag->acceptProposedAction();
        return true;
      }
    } else if (event->type() == QEvent::Drop) {
      auto* drop = static_cast<QDropEvent*>(event);
      const std::vector<std::string> files = DroppedFiles(drop->mimeData());
      if (!files.empty()) {
        m_session.OnFilesDropped(files, flash ? kelvo::Memory::Flash : kelvo::Memory::Eeprom);
        drop->acceptProposedAction();
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

void CKelvo_ProgrammerDlg::RunOnWindowThread(const std::function<void()>& f) {
  // From the job thread, as a sent window message: carried out here while the job waits.
  if (QThread::currentThread() == thread()) {
    f();
  } else {
    QMetaObject::invokeMethod(this, f, Qt::BlockingQueuedConnection);
  }
}

void CKelvo_ProgrammerDlg::PumpEvents() {
  QApplication::processEvents(QEventLoop::AllEvents, 5);
}

void CKelvo_ProgrammerDlg::showEvent(QShowEvent* event) {
  // Centred on the screen it opens on, as the template asks, whatever the window manager's own
  // placement would be.
  if (!m_placed) {
    m_placed = true;
    if (const QScreen* screen = this->screen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  QDialog::showEvent(event);
}

void CKelvo_ProgrammerDlg::AddPort(const QString& path) {
  if (!m_extraPorts.contains(path)) m_extraPorts << path;
  RefreshPorts();
  m_pPortList->setCurrentIndex(m_pPortList->findData(path));
}

QString CKelvo_ProgrammerDlg::SelectedPort() const {
  return m_pPortList->currentData().toString();
}

void CKelvo_ProgrammerDlg::RefreshPorts() {
  struct Entry {
    QString path, name, tip;
  };
  std::vector<Entry> entries;
  for (const kelvo::PortInfo& p : m_portSource()) {
    const QString path = QString::fromStdString(p.path);
    const QString about = QString::fromStdString(kelvo::DescribePort(p));
    entries.push_back({path, QString::fromStdString(kelvo::PortLabel(p)),
                       about.isEmpty() ? path : path + QStringLiteral("\n") + about});
  }
  for (const QString& path : m_extraPorts) {
    const bool listed =
        std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == path; });
    if (!listed) {
      entries.push_back(
          {path, QString::fromStdString(kelvo::ShortPortName(path.toStdString())), path});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });

  // Leave the box alone when nothing changed, so an open list does not flicker.
  bool same = static_cast<int>(entries.size()) == m_pPortList->count();
  for (int i = 0; same && i < m_pPortList->count(); ++i) {
    same =
        m_pPortList->itemData(i).toString() == entries[static_cast<size_t>(i)].path &&
        m_pPortList->itemData(i, Qt::ToolTipRole).toString() == entries[static_cast<size_t>(i)].tip;
  }
  if (same) return;
  const QString selected = SelectedPort();
  const QSignalBlocker quiet(m_pPortList);
  m_pPortList->clear();
  for (const Entry& e : entries) {
    m_pPortList->addItem(e.name, e.path);
    m_pPortList->setItemData(m_pPortList->count() - 1, e.tip, Qt::ToolTipRole);
  }
  // A selected port that went away leaves no selection: Connect must never open another device
  // than the one the user chose.
  const int at = m_pPortList->findData(selected);
  m_pPortList->setCurrentIndex(at >= 0 ? at : (selected.isEmpty() ? 0 : -1));
  m_pPortList->setToolTip(m_pPortList->currentData(Qt::ToolTipRole).toString());
  // The open list is as wide as its longest name needs.
  m_pPortList->view()->setMinimumWidth(m_pPortList->view()->sizeHintForColumn(0) + 8);
}

void CKelvo_ProgrammerDlg::OnTimer() {
  const qint64 gap = m_sinceTick.restart();
  if (gap > m_maxTickGapMs) m_maxTickGapMs = gap;
  // Advance(Tick), the drain, then the delivery point. A close request stops the timer, so no
  // transfer end reaches the controller until the window takes ticks again.
  m_session.OnTimer();
}

void CKelvo_ProgrammerDlg::OnConnect() {
  m_session.OnConnect();
}

void CKelvo_ProgrammerDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (auto* focused = qobject_cast<QPushButton*>(focusWidget())) {
      focused->click();
    } else {
      OnOK();
    }
    return;
  }
  QDialog::keyPressEvent(event);
}

void CKelvo_ProgrammerDlg::OnStop() {
  m_session.OnStop();
}

void CKelvo_ProgrammerDlg::OnGo() {
  m_session.OnGo();
}

void CKelvo_ProgrammerDlg::OnBrowseFlash() {
  Browse(m_pFlashPath, QStringLiteral("Flash"));
}

void CKelvo_ProgrammerDlg::OnBrowseEeprom() {
  Browse(m_pEepromPath, QStringLiteral("EEPROM"));
}

void CKelvo_ProgrammerDlg::Browse(QLineEdit* box, const QString& initial_name) {
  const bool open = m_pWriteToMcu->isChecked();
  QFileDialog chooser(this);
  chooser.setObjectName(QStringLiteral("fileChooser"));
  chooser.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  chooser.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  chooser.setDefaultSuffix(QStringLiteral("hex"));
  chooser.setNameFilters({QStringLiteral("HEX Files (*.hex)"), QStringLiteral("All Files (*)")});
  chooser.setOption(QFileDialog::DontUseNativeDialog, !m_nativeChoosers);
  chooser.selectFile(initial_name);
  // The toolkit's own chooser (where the desktop offers none) wide enough that size, type and
  // date are read whole.
  chooser.resize(chooser.sizeHint().expandedTo(QSize(820, 480)));
  if (auto* details = chooser.findChild<QTreeView*>(QStringLiteral("treeView"))) {
    details->header()->setStretchLastSection(false);
    details->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < details->header()->count(); ++column) {
      details->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
  }
  if (chooser.exec() == QDialog::Accepted && !chooser.selectedFiles().isEmpty()) {
    box->setText(chooser.selectedFiles().first());
  }
}

void CKelvo_ProgrammerDlg::OnAbout() {
  CAboutDlg about(m_hIcon, this);
  about.exec();
}

void CKelvo_ProgrammerDlg::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.addAction(QStringLiteral("&About Kelvo_Programmer..."), this,
                 &CKelvo_ProgrammerDlg::OnAbout);
  menu.exec(event->globalPos());
}

void CKelvo_ProgrammerDlg::closeEvent(QCloseEvent* event) {
  event->ignore();
  // The question follows once this handler has returned, as a posted Cancel would.
  QMetaObject::invokeMethod(
      this, [this] { m_session.OnCancel(); }, Qt::QueuedConnection);
}

void CKelvo_ProgrammerDlg::reject() {
  m_session.OnCancel();
}
