// The paths of this build and clone, compiled into this file alone: every other object is then
// the same in another clone, and the compiler cache has it.
#include <string>

#include "tests/support/files.h"

namespace kelvo::test {

std::string Fixture(const std::string& name) {
  return std::string(KELVO_FIXTURES "/") + name;
}

std::string SourceFile(const std::string& relative) {
  return std::string(KELVO_SOURCE "/") + relative;
}

std::string FlashProgram() {
  return KELVO_FLASH_PATH;
}

}  // namespace kelvo::test
