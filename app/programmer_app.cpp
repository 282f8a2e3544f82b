#include "app/programmer_app.h"

#include <QCommandLineParser>

#include "ui/main_dialog.h"

CKelvo_ProgrammerApp::CKelvo_ProgrammerApp(int& argc, char** argv) : m_app(argc, argv) {
  QApplication::setApplicationName(QStringLiteral("kelvo-programmer"));
  QApplication::setApplicationVersion(QStringLiteral("1.0"));
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Kelvo Programmer256: firmware update through the serial bootloader"));
  parser.addHelpOption();
  parser.addOption({QStringLiteral("port"),
                    QStringLiteral("Add this serial device to the port list and select it."),
                    QStringLiteral("PATH")});
  parser.process(m_app);
  m_ports = parser.values(QStringLiteral("port"));
}

int CKelvo_ProgrammerApp::InitInstance() {
  CKelvo_ProgrammerDlg dialog(m_ports);
  dialog.show();
  dialog.exec();
  return 0;
}
