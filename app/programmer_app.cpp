/*
 * Turns the command line into a ProgrammerOptions and runs the main window with it. Parsing needs
 * only argc and argv, so it can end the program with a status before CKelvo_ProgrammerApp builds
 * the QApplication. InitInstance then gives the ports to the dialog's constructor and the two file
 * paths to SetPaths, and blocks in exec until the dialog ends.
 */
#include "app/programmer_app.h"

#include <QCommandLineParser>
#include <cstdio>

#include "ui/main_dialog.h"

bool ParseProgrammerOptions(int argc, char** argv, ProgrammerOptions& options, int* status) {
  QCoreApplication::setApplicationName(QStringLiteral("kelvo-programmer"));
  QCoreApplication::setApplicationVersion(QStringLiteral(KELVO_VERSION));
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Kelvo Programmer256: update, verify and back up the instrument's firmware "
                     "through its serial bootloader."));
  // Qt's own options are written with one dash (-platform offscreen).
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  const QCommandLineOption port(
      QStringLiteral("port"),
      QStringLiteral("Add this serial device to the port list and select it."),
      QStringLiteral("PATH"));
  const QCommandLineOption flash(QStringLiteral("flash"),
                                 QStringLiteral("Put this file in the flash path box."),
                                 QStringLiteral("FILE"));
  const QCommandLineOption eeprom(QStringLiteral("eeprom"),
                                  QStringLiteral("Put this file in the EEPROM path box."),
                                  QStringLiteral("FILE"));
  parser.addOptions({port, flash, eeprom});
  // The toolkit's own options pass through to it.
  for (const char* name : {"platform", "style", "display", "geometry"}) {
    QCommandLineOption toolkit(QString::fromLatin1(name), QString(), QStringLiteral("VALUE"));
    toolkit.setFlags(QCommandLineOption::HiddenFromHelp);
    // Declared only so that parse() does not refuse them as unknown; QApplication reads their
    // values later from the same argv.
    parser.addOption(toolkit);
  }

  // Parsed before the application object exists, so --help and --version need no display.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  // parse() only reports a failure, where process() would print and exit by itself; this way the
  // caller gets a status to return.
  if (!parser.parse(arguments)) {
    std::fprintf(stderr, "kelvo-programmer: %s\nRun with --help for more information.\n",
                 qPrintable(parser.errorText()));
    *status = 2;
    return false;
  }
  // addHelpOption also registers --help-all, which the returned option does not cover. When help
  // and version are both given, help wins.
  const bool wants_help = parser.isSet(help) || parser.isSet(QStringLiteral("help-all"));
  if (wants_help || parser.isSet(version)) {
    QString text =
        wants_help ? parser.helpText() : QStringLiteral("kelvo-programmer " KELVO_VERSION "\n");
    // Without the application object the parser does not know the program's file name.
    text.replace(QStringLiteral("<executable_name>"), QStringLiteral("kelvo-programmer"));
    std::fputs(qPrintable(text), stdout);
    *status = 0;
    return false;
  }
  // A repeated --port gives several entries in the order typed. For each file the last one given
  // counts, and an absent option leaves an empty string.
  options.ports = parser.values(port);
  options.flash = parser.value(flash);
  options.eeprom = parser.value(eeprom);
  return true;
}

// QApplication keeps the reference to argc, so the caller's variable must outlive this object;
// main's own parameter does.
CKelvo_ProgrammerApp::CKelvo_ProgrammerApp(int& argc, char** argv, ProgrammerOptions options)
    : m_app(argc, argv), m_options(std::move(options)) {
  QApplication::setApplicationName(QStringLiteral("kelvo-programmer"));
  QApplication::setApplicationVersion(QStringLiteral(KELVO_VERSION));
}

int CKelvo_ProgrammerApp::InitInstance() {
  CKelvo_ProgrammerDlg dialog(m_options.ports);
  // The task bar and the window switcher show the application's own icon.
  QApplication::setWindowIcon(dialog.windowIcon());
  dialog.SetPaths(m_options.flash, m_options.eeprom);
  dialog.show();
  dialog.exec();
  // The result of exec is not used: however the dialog was closed, the status is 0.
  return 0;
}
