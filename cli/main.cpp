#include "cli/commands.h"

int main(int argc, char** argv) {
  return kelvo::cli::Main(argc, argv);
}
