// Where this build's simulator is, compiled into this file alone (see paths.cpp).
#include <string>

#include "tests/support/sim_process.h"

namespace kelvo::test {

std::string SimProgram() {
  return KELVO_SIM_PATH;
}

}  // namespace kelvo::test
