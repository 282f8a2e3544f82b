#include "app/programmer_app.h"

int main(int argc, char** argv) {
  CKelvo_ProgrammerApp app(argc, argv);
  return app.InitInstance();
}
