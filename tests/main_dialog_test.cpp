#include "ui/main_dialog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <QTreeView>
#include <functional>

#include "hex/hex_file.h"
#include "tests/support/files.h"
#include "tests/support/line_settings.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sim_process.h"

namespace {

using kelvo::test::LineSpeed;
using kelvo::test::SimProcess;
using kelvo::test::TempDir;
using kelvo::test::WaitFor;

const QString kInstructions = QStringLiteral(
    "1) Turn off the Instrument;\n"
    "2) Connect the Instrument to the PC;\n"
    "3) Select port;\n"
    "4) Press \"Connect\";\n"
    "5) Turn on the Instrument;\n"
    "6) Select \"Write to MCU\" to update firmware, or \"Read from MCU\" to save current \n"
    "    firmware to files (Flash & EEPROM).\n"
    "    Leave \"Rewrite All EEPROM Data\" unchecked!;\n"
    "7) Select files (Flash & EEPROM);\n"
    "8) Press \"Go!\", process will take about 60 seconds, see the results in the Log window;\n"
    "9) Close the program.\n\n");

// The window's controls, by their object names.
template <typename T>
T* Control(const QWidget& window, const char* name) {
  auto* control = window.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(control, nullptr) << name;
  return control;
}
QComboBox* PortList(const QWidget& w) {
  return Control<QComboBox>(w, "portList");
}
QCheckBox* RewriteAll(const QWidget& w) {
  return Control<QCheckBox>(w, "rewriteAllEeprom");
}
QRadioButton* WriteToMcu(const QWidget& w) {
  return Control<QRadioButton>(w, "writeToMcu");
}
QRadioButton* ReadFromMcu(const QWidget& w) {
  return Control<QRadioButton>(w, "readFromMcu");
}
QLineEdit* FlashPath(const QWidget& w) {
  return Control<QLineEdit>(w, "flashPath");
}
QLineEdit* EepromPath(const QWidget& w) {
  return Control<QLineEdit>(w, "eepromPath");
}
QProgressBar* Progress(const QWidget& w) {
  return Control<QProgressBar>(w, "progress");
}
QPlainTextEdit* LogBox(const QWidget& w) {
  return Control<QPlainTextEdit>(w, "log");
}

// Runs handler on the next modal box that opens over the window (a question, a chooser).
void OnNextModal(QWidget* window, std::function<void(QWidget*)> handler) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, window, handler] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == window) return;
    timer->stop();
    timer->deleteLater();
    handler(modal);
  });
  timer->start();
}

// The name box of the toolkit's own chooser.
QLineEdit* FileNameBox(QFileDialog* chooser) {
  auto* edit = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  EXPECT_NE(edit, nullptr);
  return edit;
}

// Answers a question box; during a job the exit question says what is at stake and its default
// is No, else it is the plain question with Yes as its default.
void Answer(QWidget* box, QMessageBox::StandardButton button, bool during_job = false) {
  auto* message = qobject_cast<QMessageBox*>(box);
  ASSERT_NE(message, nullptr);
  if (during_job) {
    EXPECT_TRUE(message->text().contains(QStringLiteral("half-written")));
    EXPECT_TRUE(message->text().endsWith(QStringLiteral("Are you sure you want to exit?")));
    EXPECT_EQ(message->defaultButton(), message->button(QMessageBox::No));
  } else {
    EXPECT_EQ(message->text(), QStringLiteral("Are you sure you want to exit?"));
    EXPECT_EQ(message->defaultButton(), message->button(QMessageBox::Yes));
  }
  message->button(button)->click();
}

class MainDialogTest : public testing::Test {
 protected:
  // A window with the simulator's port listed and selected.
  std::unique_ptr<CKelvo_ProgrammerDlg> Open(const SimProcess& sim) {
    auto dlg =
        std::make_unique<CKelvo_ProgrammerDlg>(QStringList{QString::fromStdString(sim.path())});
    dlg->setNativeChoosers(false);
    dlg->show();
    return dlg;
  }
  static QString Log(CKelvo_ProgrammerDlg& d) { return LogBox(d)->toPlainText(); }
  static bool WaitForLog(CKelvo_ProgrammerDlg& d, const QString& tail, int ms = 20000) {
    return WaitFor([&] { return Log(d).endsWith(tail); }, ms);
  }
  static void Click(CKelvo_ProgrammerDlg& d, const char* name) {
    auto* b = d.findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(b, nullptr) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  static QString Connected(const SimProcess& sim) {
    return QString::fromStdString(sim.path()) + QStringLiteral(": Connecting...  OK!\n");
  }
  // A window connected to sim and writing the flash file made in dir.
  std::unique_ptr<CKelvo_ProgrammerDlg> UpdateUnderWay(const SimProcess& sim, const TempDir& dir,
                                                       uint32_t seed) {
    const auto flash = kelvo::test::MakeImage(kelvo::FlashSize, seed);
    kelvo::WriteHexFile(flash.data(), dir.File("flash.hex"), kelvo::FlashSize);
    auto dlg = Open(sim);
    Click(*dlg, "connectButton");
    EXPECT_TRUE(WaitForLog(*dlg, Connected(sim)));
    FlashPath(*dlg)->setText(QString::fromStdString(dir.File("flash.hex")));
    Click(*dlg, "goButton");
    EXPECT_TRUE(WaitForLog(*dlg, QStringLiteral("Writing Flash...")));
    return dlg;
  }
};

TEST_F(MainDialogTest, StateRightAfterStart) {
  SimProcess sim;
  auto dlg = Open(sim);
  EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Kelvo Programmer256 - Velmora LLC"));
  EXPECT_EQ(Log(*dlg), kInstructions);
  EXPECT_EQ(dlg->SelectedPort().toStdString(), sim.path());
  // The box shows the name below /dev, which tells ports apart; the path goes to the port.
  EXPECT_EQ(PortList(*dlg)->currentText().toStdString(), sim.path().substr(5));
  EXPECT_TRUE(WriteToMcu(*dlg)->isChecked());
  EXPECT_FALSE(ReadFromMcu(*dlg)->isChecked());
  EXPECT_FALSE(RewriteAll(*dlg)->isChecked());
  EXPECT_TRUE(FlashPath(*dlg)->text().isEmpty());
  EXPECT_TRUE(EepromPath(*dlg)->text().isEmpty());
  EXPECT_EQ(Progress(*dlg)->value(), 0);
  EXPECT_FALSE(Progress(*dlg)->isTextVisible());
  EXPECT_EQ(dlg->focusWidget(), PortList(*dlg));
  EXPECT_TRUE(LogBox(*dlg)->isReadOnly());
  EXPECT_EQ(LogBox(*dlg)->lineWrapMode(), QPlainTextEdit::NoWrap);

  // The radio buttons clear each other; Enter ends nothing.
  QTest::mouseClick(ReadFromMcu(*dlg), Qt::LeftButton);
  EXPECT_FALSE(WriteToMcu(*dlg)->isChecked());
  QTest::mouseClick(WriteToMcu(*dlg), Qt::LeftButton);
  EXPECT_FALSE(ReadFromMcu(*dlg)->isChecked());
  FlashPath(*dlg)->setFocus();
  QTest::keyClick(FlashPath(*dlg), Qt::Key_Return);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(dlg->result(), 0);
}

// The job choice by keyboard: the chosen radio button is the one Tab stop between the check box
// and the flash path, and the arrow keys change the choice.
TEST_F(MainDialogTest, JobChoiceByKeyboard) {
  SimProcess sim;
  auto dlg = Open(sim);
  QApplication::setActiveWindow(dlg.get());
  RewriteAll(*dlg)->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), WriteToMcu(*dlg));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_TRUE(ReadFromMcu(*dlg)->isChecked());
  EXPECT_FALSE(WriteToMcu(*dlg)->isChecked());
  EXPECT_EQ(QApplication::focusWidget(), ReadFromMcu(*dlg));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), FlashPath(*dlg));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), ReadFromMcu(*dlg)) << "the chosen button";
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), RewriteAll(*dlg));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_TRUE(WriteToMcu(*dlg)->isChecked());

  // Write chosen: shift+Tab from the flash path lands on it, and Down moves the choice.
  FlashPath(*dlg)->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), WriteToMcu(*dlg)) << "the chosen button";
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_TRUE(ReadFromMcu(*dlg)->isChecked());
  EXPECT_EQ(QApplication::focusWidget(), ReadFromMcu(*dlg));
}

// Enter does nothing in the boxes, the list and the check box (the window has no default
// button); on a push button that has the focus it clicks that button.
TEST_F(MainDialogTest, EnterClicksNothingButAFocusedButton) {
  SimProcess sim;
  auto dlg = Open(sim);
  QWidget* controls[] = {PortList(*dlg), FlashPath(*dlg), EepromPath(*dlg), LogBox(*dlg),
                         RewriteAll(*dlg)};
  for (QWidget* control : controls) {
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
      control->setFocus();
      QTest::keyClick(control, key);
    }
    QTest::qWait(60);
    EXPECT_FALSE(dlg->session().port().IsOpen()) << control->objectName().toStdString();
    EXPECT_EQ(dlg->controller().state(), kelvo::ConnState::Idle);
  }
  EXPECT_EQ(Log(*dlg), kInstructions);
  EXPECT_TRUE(dlg->isVisible());

  auto* connect = dlg->findChild<QPushButton*>(QStringLiteral("connectButton"));
  connect->setFocus();
  QTest::keyClick(connect, Qt::Key_Return);
  ASSERT_TRUE(WaitForLog(*dlg, Connected(sim)));
}

// A close request while a job runs asks first and touches nothing: No lets the job go on as if
// nothing had happened; Yes ends it at the next command, says so, and then ends the window with
// the port's settings put back.
TEST_F(MainDialogTest, CloseRequestDuringAJobAsksFirst) {
  TempDir dir;
  SimProcess sim({"--pace", "--verbose"});
  kelvo::test::SetOtherProgramsSettings(sim.path());
  auto dlg = UpdateUnderWay(sim, dir, 35);
  int position_at_question = -1;
  OnNextModal(dlg.get(), [&](QWidget* box) {
    position_at_question = Progress(*dlg)->value();
    Answer(box, QMessageBox::No, true);
  });
  dlg->close();
  ASSERT_TRUE(WaitFor([&] { return position_at_question >= 0; }, 5000));
  ASSERT_TRUE(WaitFor([&] { return Progress(*dlg)->value() > position_at_question + 2; }, 5000))
      << "the job went on after No";
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(dlg->session().port().IsOpen());
  EXPECT_EQ(dlg->controller().state(), kelvo::ConnState::JobRunning);
  EXPECT_TRUE(Log(*dlg).endsWith(QStringLiteral("Writing Flash..."))) << Log(*dlg).toStdString();

  OnNextModal(dlg.get(), [](QWidget* box) { Answer(box, QMessageBox::Yes, true); });
  dlg->close();
  ASSERT_TRUE(WaitFor([&] { return !dlg->isVisible(); }, 5000));
  EXPECT_FALSE(dlg->session().jobs().Active()) << "the job thread has ended and been reaped";
  EXPECT_TRUE(Log(*dlg).endsWith(QStringLiteral("Writing Flash...Stopped!\n")))
      << Log(*dlg).toStdString();
  EXPECT_EQ(LineSpeed(sim.path()), static_cast<speed_t>(B9600));
  dlg.reset();
  // The stop came between two commands: the bootloader waits for a new command, so the next
  // probe is answered at once (after a command cut short it would take the probe bytes as the
  // rest of a page).
  auto again = Open(sim);
  Click(*again, "connectButton");
  EXPECT_TRUE(WaitForLog(*again, Connected(sim), 3000)) << Log(*again).toStdString();
}

// Why a port did not open, on the line after the fixed text.
TEST_F(MainDialogTest, PortThatDoesNotOpenSaysWhy) {
  SimProcess sim;
  auto dlg = Open(sim);
  dlg->AddPort(QStringLiteral("/dev/kelvo-missing"));
  EXPECT_EQ(PortList(*dlg)->currentText(), QStringLiteral("kelvo-missing"));
  Click(*dlg, "connectButton");
  EXPECT_TRUE(Log(*dlg).endsWith(
      QStringLiteral("/dev/kelvo-missing: Can't open specified port!\nno such device\n")))
      << Log(*dlg).toStdString();
  EXPECT_EQ(dlg->controller().state(), kelvo::ConnState::Idle);
}

// Why a file did not open, on the line after the reader's result; the device is not touched.
TEST_F(MainDialogTest, FileThatDoesNotOpenSaysWhy) {
  TempDir dir;
  SimProcess sim({"--verbose"});
  auto dlg = Open(sim);
  Click(*dlg, "connectButton");
  ASSERT_TRUE(WaitForLog(*dlg, Connected(sim)));
  dlg->SetPaths(QString::fromStdString(dir.File("missing.hex")), QString());
  Click(*dlg, "goButton");
  EXPECT_TRUE(WaitForLog(*dlg, QStringLiteral("Reading Flash File... Error: opening file!\n") +
                                   QString::fromStdString(dir.File("missing.hex")) +
                                   QStringLiteral(": No such file or directory\n")))
      << Log(*dlg).toStdString();
  EXPECT_EQ(sim.Log().find('#'), std::string::npos) << "a command reached the device";
}

// The list is taken anew when it is opened, keeping the selection and the ports given by hand.
TEST_F(MainDialogTest, PortListIsTakenAnewWhenOpened) {
  SimProcess a, b;
  auto dlg = Open(a);
  dlg->AddPort(QString::fromStdString(b.path()));
  dlg->AddPort(QString::fromStdString(a.path()));
  const int listed = PortList(*dlg)->count();
  // A stale list, without b; clearing it would also clear the selection, which must stay.
  PortList(*dlg)->removeItem(PortList(*dlg)->findData(QString::fromStdString(b.path())));
  ASSERT_EQ(PortList(*dlg)->count(), listed - 1);
  PortList(*dlg)->showPopup();
  EXPECT_EQ(PortList(*dlg)->count(), listed);
  EXPECT_EQ(dlg->SelectedPort().toStdString(), a.path());
  EXPECT_GE(PortList(*dlg)->findData(QString::fromStdString(b.path())), 0);
  PortList(*dlg)->hidePopup();
}

// Adapters that come and go while the window is idle: a new one appears within a second or
// two, and when the selected one goes, nothing else is selected in its place.
TEST_F(MainDialogTest, AdaptersComeAndGo) {
  SimProcess sim;
  auto dlg = Open(sim);
  kelvo::PortInfo adapter;
  adapter.path = "/dev/ttyUSB0";
  adapter.usb_id = "0403:6001";
  std::vector<kelvo::PortInfo> adapters = {adapter};
  dlg->setPortSource([&] { return adapters; });
  ASSERT_TRUE(WaitFor([&] { return PortList(*dlg)->findData("/dev/ttyUSB0") >= 0; }, 3000));
  const int at = PortList(*dlg)->findData("/dev/ttyUSB0");
  EXPECT_EQ(PortList(*dlg)->itemText(at), QStringLiteral("ttyUSB0"));
  EXPECT_TRUE(PortList(*dlg)->itemData(at, Qt::ToolTipRole).toString().contains("0403:6001"));
  PortList(*dlg)->setCurrentIndex(at);

  adapters.clear();  // unplugged
  ASSERT_TRUE(WaitFor([&] { return PortList(*dlg)->findData("/dev/ttyUSB0") < 0; }, 3000));
  EXPECT_EQ(dlg->SelectedPort(), QString()) << "another device was selected in its place";
  EXPECT_GE(PortList(*dlg)->findData(QString::fromStdString(sim.path())), 0);
}

// A simulator started after the window appears in its list, as a simulator, and goes with it.
TEST_F(MainDialogTest, ARunningSimulatorIsListed) {
  TempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  const kelvo::test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path());
  SimProcess first;
  auto dlg = Open(first);
  QString path;
  {
    SimProcess later;
    path = QString::fromStdString(later.path());
    ASSERT_TRUE(WaitFor([&] { return PortList(*dlg)->findData(path) >= 0; }, 3000));
    EXPECT_EQ(PortList(*dlg)->itemText(PortList(*dlg)->findData(path)),
              path.mid(5) + QStringLiteral(" (simulator)"));
  }
  EXPECT_TRUE(WaitFor([&] { return PortList(*dlg)->findData(path) < 0; }, 3000));
}

// Text the user selected in the log stays as it is while the job goes on writing below it, and
// the last line comes into view.
TEST_F(MainDialogTest, LogKeepsTheUsersSelection) {
  SimProcess sim;
  auto dlg = Open(sim);
  QTextCursor select(LogBox(*dlg)->document());
  select.movePosition(QTextCursor::Start);
  select.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
  LogBox(*dlg)->setTextCursor(select);
  const QString chosen = LogBox(*dlg)->textCursor().selectedText();
  ASSERT_EQ(chosen, QStringLiteral("1) Turn off the Instrument;"));
  LogBox(*dlg)->verticalScrollBar()->setValue(0);
  dlg->AppendLog(QStringLiteral("Writing Flash... Ok!\r\n"));
  EXPECT_EQ(LogBox(*dlg)->textCursor().selectedText(), chosen);
  EXPECT_EQ(Log(*dlg), kInstructions + QStringLiteral("Writing Flash... Ok!\n"));
  QScrollBar* bar = LogBox(*dlg)->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum()) << "the last line is out of view";
}

TEST_F(MainDialogTest, UpdateAndReadOutByClicking) {
  TempDir dir;
  const auto flash = kelvo::test::MakeImage(kelvo::FlashSize, 31);
  const auto eeprom = kelvo::test::MakeImage(kelvo::EepromSize, 32);
  kelvo::WriteHexFile(flash.data(), dir.File("flash.hex"), kelvo::FlashSize);
  kelvo::WriteHexFile(eeprom.data(), dir.File("eeprom.hex"), kelvo::EepromSize);
  SimProcess sim({"--save-flash", dir.File("saved.hex")});
  auto dlg = Open(sim);

  Click(*dlg, "goButton");  // before Connect: says so, starts nothing
  EXPECT_TRUE(Log(*dlg).endsWith(
      QStringLiteral("Not connected: press \"Connect\", then turn on the Instrument.\n")));
  EXPECT_EQ(dlg->controller().state(), kelvo::ConnState::Idle);
  Click(*dlg, "connectButton");
  ASSERT_TRUE(WaitForLog(*dlg, Connected(sim)));
  Click(*dlg, "connectButton");
  EXPECT_TRUE(Log(*dlg).endsWith(Connected(sim) + QStringLiteral("Port already opened!\n")));

  FlashPath(*dlg)->setText(QString::fromStdString(dir.File("flash.hex")));
  EepromPath(*dlg)->setText(QString::fromStdString(dir.File("eeprom.hex")));
  Click(*dlg, "goButton");
  ASSERT_TRUE(WaitForLog(
      *dlg,
      QStringLiteral("Port already opened!\nReading Flash File... Ok!\nWriting Flash... Ok!\n"
                     "Verifying Flash... Ok!\nReading EEPROM file... Ok!\nWriting EEPROM... Ok!\n"
                     "Verifying EEPROM... Ok!\nResetting the Instrument... Ok!\n"
                     "The Instrument starts its new firmware; the port is closed.\n"
                     "Press \"Connect\" for the next one.\n")))
      << Log(*dlg).toStdString();
  EXPECT_EQ(Progress(*dlg)->value(), 0);
  // The link is closed: the instrument runs its new firmware, and nothing probes it.
  EXPECT_EQ(dlg->controller().state(), kelvo::ConnState::Idle);
  EXPECT_FALSE(dlg->session().port().IsOpen());
  sim.Stop();
  EXPECT_EQ(kelvo::test::LoadImage(dir.File("saved.hex"), kelvo::FlashSize), flash);

  SimProcess source({"--flash", dir.File("flash.hex"), "--eeprom", dir.File("eeprom.hex")});
  dlg->AddPort(QString::fromStdString(source.path()));
  Click(*dlg, "connectButton");
  ASSERT_TRUE(WaitForLog(*dlg, Connected(source)));
  QTest::mouseClick(ReadFromMcu(*dlg), Qt::LeftButton);
  FlashPath(*dlg)->setText(QString::fromStdString(dir.File("back.hex")));
  EepromPath(*dlg)->setText(QString::fromStdString(dir.File("back-ee.hex")));
  Click(*dlg, "goButton");
  ASSERT_TRUE(WaitForLog(
      *dlg,
      QStringLiteral("Reading Flash... Ok!\nWriting Flash file... Ok!\nReading EEPROM... Ok!\n"
                     "Writing EEPROM file... Ok!\n")));
  EXPECT_EQ(kelvo::test::LoadImage(dir.File("back.hex"), kelvo::FlashSize), flash);
  EXPECT_EQ(kelvo::test::LoadImage(dir.File("back-ee.hex"), kelvo::EepromSize), eeprom);
}

TEST_F(MainDialogTest, StopDuringProbeAndDuringAJob) {
  TempDir dir;
  const auto flash = kelvo::test::MakeImage(kelvo::FlashSize, 33);
  kelvo::WriteHexFile(flash.data(), dir.File("flash.hex"), kelvo::FlashSize);
  SimProcess sim({"--boot-delay", "400", "--pace"});
  auto dlg = Open(sim);
  Click(*dlg, "connectButton");
  QTest::qWait(150);
  Click(*dlg, "stopButton");
  EXPECT_TRUE(Log(*dlg).endsWith(QString::fromStdString(sim.path()) +
                                 QStringLiteral(": Connecting... Stopped!\n")));
  EXPECT_EQ(dlg->controller().state(), kelvo::ConnState::Idle);

  QTest::qWait(400);
  Click(*dlg, "connectButton");
  ASSERT_TRUE(WaitForLog(*dlg, Connected(sim)));
  FlashPath(*dlg)->setText(QString::fromStdString(dir.File("flash.hex")));
  Click(*dlg, "goButton");
  ASSERT_TRUE(WaitForLog(*dlg, QStringLiteral("Writing Flash...")));
  Click(*dlg, "stopButton");  // refused while the job runs
  Click(*dlg, "goButton");    // a second job never starts
  EXPECT_EQ(dlg->controller().state(), kelvo::ConnState::JobRunning);
  EXPECT_TRUE(Log(*dlg).endsWith(QStringLiteral("Writing Flash...")));
  EXPECT_TRUE(dlg->session().port().IsOpen());
}

// A close request with no job asks first: No changes nothing (the port and the link stay),
// Yes puts the port's settings back and ends the window.
TEST_F(MainDialogTest, CloseRequestAnsweredNoKeepsTheLink) {
  SimProcess sim;
  kelvo::test::SetOtherProgramsSettings(sim.path());
  auto dlg = Open(sim);
  Click(*dlg, "connectButton");
  ASSERT_TRUE(WaitForLog(*dlg, Connected(sim)));
  ASSERT_EQ(LineSpeed(sim.path()), static_cast<speed_t>(B115200));

  bool port_open_during_question = false;
  OnNextModal(dlg.get(), [&](QWidget* box) {
    port_open_during_question = dlg->session().port().IsOpen();
    Answer(box, QMessageBox::No);
  });
  const QString before = Log(*dlg);
  dlg->close();
  ASSERT_TRUE(WaitFor([&] { return port_open_during_question; }, 5000));
  QTest::qWait(100);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(Log(*dlg), before) << "nothing logged";
  EXPECT_EQ(dlg->controller().state(), kelvo::ConnState::Connected);
  EXPECT_EQ(LineSpeed(sim.path()), static_cast<speed_t>(B115200));

  // Escape, then No: everything goes on.
  OnNextModal(dlg.get(), [](QWidget* box) { Answer(box, QMessageBox::No); });
  QTest::keyClick(dlg.get(), Qt::Key_Escape);
  QTest::qWait(150);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(dlg->controller().state(), kelvo::ConnState::Connected);
  EXPECT_TRUE(dlg->session().port().IsOpen());

  // Escape, then Yes: the window ends and the port's settings are back.
  OnNextModal(dlg.get(), [](QWidget* box) { Answer(box, QMessageBox::Yes); });
  QTest::keyClick(dlg.get(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return !dlg->isVisible(); }, 5000));
  EXPECT_EQ(LineSpeed(sim.path()), static_cast<speed_t>(B9600));
}

TEST_F(MainDialogTest, FileChoosers) {
  SimProcess sim;
  TempDir dir;
  kelvo::test::WriteText(dir.File("Flash.hex"), ":00000001FF");
  auto dlg = Open(sim);
  FlashPath(*dlg)->setText(QStringLiteral("typed by hand"));

  OnNextModal(dlg.get(), [&](QWidget* w) {
    auto* chooser = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(chooser->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(chooser->defaultSuffix(), QStringLiteral("hex"));
    EXPECT_EQ(chooser->nameFilters(), (QStringList{"HEX Files (*.hex)", "All Files (*)"}));
    EXPECT_EQ(FileNameBox(chooser)->text(), QStringLiteral("Flash"));
    // Readable: every column as wide as its contents need.
    auto* details = chooser->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(details, nullptr);
    for (int column = 1; column < details->header()->count(); ++column) {
      EXPECT_GE(details->columnWidth(column),
                static_cast<QAbstractItemView*>(details)->sizeHintForColumn(column))
          << column;
    }
    chooser->reject();
  });
  Click(*dlg, "browseFlash");
  EXPECT_EQ(FlashPath(*dlg)->text(), QStringLiteral("typed by hand"));

  QTest::mouseClick(ReadFromMcu(*dlg), Qt::LeftButton);
  OnNextModal(dlg.get(), [&](QWidget* w) {
    auto* chooser = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_FALSE(chooser->testOption(QFileDialog::DontConfirmOverwrite)) << "a save asks first";
    EXPECT_EQ(FileNameBox(chooser)->text(), QStringLiteral("EEPROM"));
    chooser->setDirectory(QString::fromStdString(dir.path()));
    FileNameBox(chooser)->setText(QStringLiteral("backup"));  // typed without an extension
    QMetaObject::invokeMethod(chooser, "accept");
  });
  Click(*dlg, "browseEeprom");
  EXPECT_EQ(EepromPath(*dlg)->text().toStdString(), dir.File("backup.hex"));
}

TEST_F(MainDialogTest, AboutBoxFromF1) {
  SimProcess sim;
  auto dlg = Open(sim);
  QString caption;
  OnNextModal(dlg.get(), [&](QWidget* w) {
    caption = w->windowTitle();
    auto* ok = w->findChild<QPushButton*>(QStringLiteral("aboutOk"));
    ASSERT_NE(ok, nullptr);
    ok->click();
  });
  dlg->OnAbout();
  EXPECT_EQ(caption, QStringLiteral("About Kelvo_Programmer"));
  EXPECT_TRUE(dlg->isVisible());
}

// The fixed-size window offers no maximise button, and its group titles sit on their frames'
// top lines, as the template draws them.
TEST_F(MainDialogTest, WindowLook) {
  SimProcess sim;
  auto dlg = Open(sim);
  EXPECT_FALSE(dlg->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize());
  for (const char* name : {"portGroup", "flashGroup", "eepromGroup"}) {
    auto* group = Control<QGroupBox>(*dlg, name);
    QStyleOptionGroupBox option;
    option.initFrom(group);
    option.text = group->title();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect frame = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                       QStyle::SC_GroupBoxFrame, group);
    const QRect label = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                       QStyle::SC_GroupBoxLabel, group);
    EXPECT_LT(label.top(), frame.top()) << name;
    EXPECT_GT(label.bottom(), frame.top()) << name << ": the title is not on the frame's line";
  }
}

// The application's own icon in the title bar and the About box; no text of the About box runs
// under another control or out of its room.
TEST_F(MainDialogTest, IconAndAboutBoxLayout) {
  SimProcess sim;
  auto dlg = Open(sim);
  EXPECT_FALSE(dlg->windowIcon().isNull());
  EXPECT_FALSE(dlg->windowIcon().pixmap(32).isNull());
  bool checked = false;
  OnNextModal(dlg.get(), [&](QWidget* w) {
    auto* icon = w->findChild<QLabel*>(QStringLiteral("aboutIcon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->pixmap().isNull());
    QList<QWidget*> parts;
    for (const char* name : {"aboutName", "aboutNotice", "aboutPurpose", "aboutOk", "aboutIcon"})
      parts << w->findChild<QWidget*>(QString::fromLatin1(name));
    for (int i = 0; i < parts.size(); ++i) {
      for (int j = i + 1; j < parts.size(); ++j) {
        EXPECT_FALSE(parts[i]->geometry().intersects(parts[j]->geometry()))
            << parts[i]->objectName().toStdString() << " / "
            << parts[j]->objectName().toStdString();
      }
    }
    for (const char* name : {"aboutName", "aboutNotice"}) {
      auto* label = w->findChild<QLabel*>(QString::fromLatin1(name));
      EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << name;
    }
    checked = true;
    w->close();
  });
  dlg->OnAbout();
  EXPECT_TRUE(checked);
}

// A device failure says why on the line under "Failed!", from the same words as kelvo-flash.
TEST_F(MainDialogTest, DeviceFailureSaysWhy) {
  TempDir dir;
  const auto flash = kelvo::test::MakeImage(kelvo::FlashSize, 41);
  kelvo::WriteHexFile(flash.data(), dir.File("flash.hex"), kelvo::FlashSize);
  SimProcess sim({"--fail-at", "3"});
  auto dlg = Open(sim);
  Click(*dlg, "connectButton");
  ASSERT_TRUE(WaitForLog(*dlg, Connected(sim)));
  FlashPath(*dlg)->setText(QString::fromStdString(dir.File("flash.hex")));
  Click(*dlg, "goButton");
  EXPECT_TRUE(WaitForLog(*dlg, QStringLiteral("Writing Flash... Failed!\nwrite flash page 2 "
                                              "(0x00400): wrong reply byte 0x30, expected 0x31 "
                                              "('1')\n")))
      << Log(*dlg).toStdString();
}

// An empty path box names no file, and the reason line says so.
TEST_F(MainDialogTest, EmptyPathSaysNoFileWasNamed) {
  SimProcess sim({"--verbose"});
  auto dlg = Open(sim);
  Click(*dlg, "connectButton");
  ASSERT_TRUE(WaitForLog(*dlg, Connected(sim)));
  Click(*dlg, "goButton");
  EXPECT_TRUE(WaitForLog(
      *dlg, QStringLiteral("Reading Flash File... Error: opening file!\nno file was named\n")))
      << Log(*dlg).toStdString();
}

// A read-out never replaces existing files without asking once, No the default.
TEST_F(MainDialogTest, ReadOutAsksBeforeReplacingFiles) {
  TempDir dir;
  const auto flash = kelvo::test::MakeImage(kelvo::FlashSize, 42);
  kelvo::WriteHexFile(flash.data(), dir.File("source.hex"), kelvo::FlashSize);
  kelvo::test::WriteText(dir.File("eeprom.hex"), "calibration\n");
  SimProcess sim({"--flash", dir.File("source.hex")});
  auto dlg = Open(sim);
  Click(*dlg, "connectButton");
  ASSERT_TRUE(WaitForLog(*dlg, Connected(sim)));
  QTest::mouseClick(ReadFromMcu(*dlg), Qt::LeftButton);
  dlg->SetPaths(QString::fromStdString(dir.File("new.hex")),
                QString::fromStdString(dir.File("eeprom.hex")));

  QString question;
  OnNextModal(dlg.get(), [&](QWidget* box) {
    auto* message = qobject_cast<QMessageBox*>(box);
    ASSERT_NE(message, nullptr);
    question = message->text();
    EXPECT_EQ(message->defaultButton(), message->button(QMessageBox::No));
    message->button(QMessageBox::No)->click();
  });
  const QString before = Log(*dlg);
  Click(*dlg, "goButton");
  ASSERT_TRUE(WaitFor([&] { return !question.isEmpty(); }, 5000));
  EXPECT_TRUE(question.contains(QString::fromStdString(dir.File("eeprom.hex"))));
  EXPECT_FALSE(question.contains(QString::fromStdString(dir.File("new.hex")))) << "not there yet";
  QTest::qWait(100);
  EXPECT_EQ(Log(*dlg), before);
  EXPECT_EQ(dlg->controller().state(), kelvo::ConnState::Connected);
  EXPECT_EQ(kelvo::test::ReadText(dir.File("eeprom.hex")), "calibration\n");

  OnNextModal(dlg.get(), [](QWidget* box) {
    qobject_cast<QMessageBox*>(box)->button(QMessageBox::Yes)->click();
  });
  Click(*dlg, "goButton");
  ASSERT_TRUE(WaitForLog(*dlg, QStringLiteral("Writing EEPROM file... Ok!\n")));
  EXPECT_EQ(kelvo::test::LoadImage(dir.File("new.hex"), kelvo::FlashSize), flash);
}

// Files dropped on a path box fill it; dropped elsewhere on the window they fill the box their
// frame or their name says.
TEST_F(MainDialogTest, DroppedFilesFillThePathBoxes) {
  SimProcess sim;
  auto dlg = Open(sim);
  auto drop = [&](QWidget* target, QPoint at, const QStringList& files) {
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& f : files) urls << QUrl::fromLocalFile(f);
    data.setUrls(urls);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    EXPECT_TRUE(dropped.isAccepted());
  };
  drop(FlashPath(*dlg), QPoint(5, 5), {QStringLiteral("/fw/one eeprom.hex")});
  EXPECT_EQ(FlashPath(*dlg)->text(), QStringLiteral("/fw/one eeprom.hex")) << "the box decides";
  drop(EepromPath(*dlg), QPoint(5, 5), {QStringLiteral("/fw/ee.hex")});
  EXPECT_EQ(EepromPath(*dlg)->text(), QStringLiteral("/fw/ee.hex"));

  // On the log, far from both boxes: by name.
  const QPoint on_log = LogBox(*dlg)->geometry().center();
  drop(dlg.get(), on_log, {QStringLiteral("/fw/v2-EEPROM.hex"), QStringLiteral("/fw/v2.hex")});
  EXPECT_EQ(FlashPath(*dlg)->text(), QStringLiteral("/fw/v2.hex"));
  EXPECT_EQ(EepromPath(*dlg)->text(), QStringLiteral("/fw/v2-EEPROM.hex"));
  // On the EEPROM frame: that box.
  const QPoint on_frame =
      dlg->findChild<QWidget*>(QStringLiteral("eepromGroup"))->geometry().topLeft() + QPoint(3, 3);
  drop(dlg.get(), on_frame, {QStringLiteral("/fw/v3.hex")});
  EXPECT_EQ(EepromPath(*dlg)->text(), QStringLiteral("/fw/v3.hex"));
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
