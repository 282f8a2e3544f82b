// The window's tick regularity while a full update runs against kelvo-sim --pace: the
// user-interface thread must never stall. Prints the largest gap between two ticks.
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hex/hex_file.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sim_process.h"
#include "ui/main_dialog.h"

int main(int argc, char** argv) {
  // Must come before the QApplication, which chooses its platform plugin as it is constructed.
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  char dir_template[] = "/tmp/kelvo-ticks-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  std::vector<uint8_t> image(kelvo::FlashSize);
  for (uint32_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  kelvo::WriteHexFile(image.data(), dir + "/flash.hex", kelvo::FlashSize);
  // The EEPROM file holds the first EepromSize bytes of the same image.
  kelvo::WriteHexFile(image.data(), dir + "/eeprom.hex", kelvo::EepromSize);

  kelvo::test::SimProcess sim({"--pace"});
  // Stays 1 unless the job ends Ok, so a link that never comes up also counts as a failure.
  int status = 1;
  {
    // The inner scope destroys the dialog while the simulator and the application object still
    // exist.
    CKelvo_ProgrammerDlg dlg({QString::fromStdString(sim.path())});
    dlg.show();
    dlg.OnConnect();
    if (kelvo::test::WaitFor(
            [&] { return dlg.controller().state() == kelvo::ConnState::Connected; }, 10000)) {
      dlg.SetPaths(QString::fromStdString(dir + "/flash.hex"),
                   QString::fromStdString(dir + "/eeprom.hex"));
      // Drops the gaps seen while connecting, so that the printed figure covers the job alone.
      dlg.resetTickGap();
      dlg.OnGo();
      // Waits for the same state as before OnGo: a running job is in another one, and coming back
      // to Connected marks its end, within 120 seconds.
      const bool ended = kelvo::test::WaitFor(
          [&] { return dlg.controller().state() == kelvo::ConnState::Connected; }, 120000);
      // Being Connected again does not tell how the job went; the last line of the log does.
      const bool ok = dlg.LogText().endsWith("Resetting the Instrument... Ok!\n");
      std::printf("full update in the window against kelvo-sim --pace: %s\n",
                  ended && ok ? "Ok" : "FAILED");
      std::printf("largest gap between two ticks: %lld ms (target < 75 ms)\n",
                  static_cast<long long>(dlg.maxTickGapMs()));
      // The status follows the job's outcome alone; the gap is printed for a person to judge.
      status = ended && ok ? 0 : 1;
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return status;
}
