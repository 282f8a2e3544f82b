// Makes the README's picture: the window part-way through an update against kelvo-sim --pace.
// Usage: window_screenshot OUT.png
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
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
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_screenshot OUT.png\n");
    return 2;
  }
  // Without a display Qt draws into memory. The variable must be set before QApplication is made,
  // which picks the platform then.
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const std::string dir = "/tmp/kelvo-shot-" + std::to_string(getpid());
  std::system(("mkdir -p " + dir).c_str());
  std::vector<uint8_t> image(kelvo::FlashSize);
  // Adding i >> 8 shifts the pattern from one 256-byte block to the next: byte 0 is 0, byte 256 is
  // 1.
  for (uint32_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  kelvo::WriteHexFile(image.data(), dir + "/Flash.hex", kelvo::FlashSize);
  kelvo::WriteHexFile(image.data(), dir + "/EEPROM.hex", kelvo::EepromSize);

  kelvo::test::SimProcess sim({"--pace", "--link", "/tmp/ttyKELVO0"});
  // Stays 1 when the connection does not come within 10 seconds; only a saved picture makes it 0.
  int status = 1;
  {
    // The inner block destroys the dialog before its input files are removed and before sim,
    // declared outside, goes.
    CKelvo_ProgrammerDlg dlg({QStringLiteral("/tmp/ttyKELVO0")});
    dlg.show();
    dlg.OnConnect();
    if (kelvo::test::WaitFor(
            [&] { return dlg.controller().state() == kelvo::ConnState::Connected; }, 10000)) {
      dlg.SetPaths(QString::fromStdString(dir + "/Flash.hex"),
                   QString::fromStdString(dir + "/EEPROM.hex"));
      dlg.OnGo();
      // Part-way through the verification.
      kelvo::test::WaitFor(
          [&] {
            // The bar alone does not tell which stage the job is in, so the log must name the
            // verification too. If this moment does not come within 90 seconds, the picture is
            // taken as the window then stands.
            const int at = dlg.findChild<QProgressBar*>(QStringLiteral("progress"))->value();
            return dlg.LogText().contains("Verifying Flash...") && at >= 40 && at < 100;
          },
          90000);
      status = dlg.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
      sim.Stop();  // the job then fails at once; the window waits for it on the way out
    }
  }
  std::system(("rm -rf " + dir).c_str());
  return status;
}
