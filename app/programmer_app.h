#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>

// What the command line asks of the window.
struct ProgrammerOptions {
  QStringList ports;  // --port PATH, listed and selected
  QString flash;      // --flash FILE, put in the flash path box
  QString eeprom;     // --eeprom FILE, put in the EEPROM path box
};

// Reads the command line before any display is needed. False when the program should end at
// once with *status: after --help or --version (0), or a usage error (2).
bool ParseProgrammerOptions(int argc, char** argv, ProgrammerOptions& options, int* status);

// The application: owns the toolkit's application object and runs the main window modally;
// the program ends when the window ends.
class CKelvo_ProgrammerApp {
 public:
  CKelvo_ProgrammerApp(int& argc, char** argv, ProgrammerOptions options);
  // Runs the whole program; returns the process's exit status.
  int InitInstance();

 private:
  QApplication m_app;
  ProgrammerOptions m_options;
};
