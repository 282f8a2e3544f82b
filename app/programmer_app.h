#pragma once

#include <QApplication>
#include <QStringList>

// The application: owns the toolkit's application object and runs the main window modally;
// the program ends when the window ends.
class CKelvo_ProgrammerApp {
 public:
  CKelvo_ProgrammerApp(int& argc, char** argv);
  // Runs the whole program; returns the process's exit status.
  int InitInstance();

 private:
  QApplication m_app;
  QStringList m_ports;  // --port PATH, listed and selected
};
