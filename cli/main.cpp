#include "base/std_streams.h"
#include "cli/commands.h"

#ifdef _WIN32
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf16_win32.h"

namespace {

UINT g_console_code_page = 0;

void PutConsoleCodePageBack() {
  if (g_console_code_page != 0) ::SetConsoleOutputCP(g_console_code_page);
}

}  // namespace

// The command line as the system holds it, in UTF-16: names in any script arrive whole, and go
// on in UTF-8 as the rest of the program speaks it. The console shows UTF-8 while the program
// runs, and gets its own code page back at the end.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(kelvo::Utf8(argv[i]));
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  g_console_code_page = ::GetConsoleOutputCP();
  if (g_console_code_page != 0 && ::SetConsoleOutputCP(CP_UTF8))
    std::atexit(PutConsoleCodePageBack);
  const int status = kelvo::cli::Main(argc, pointers.data());
  PutConsoleCodePageBack();
  return status;
}
#else
int main(int argc, char** argv) {
  kelvo::OpenClosedStandardStreams();
  return kelvo::cli::Main(argc, argv);
}
#endif
