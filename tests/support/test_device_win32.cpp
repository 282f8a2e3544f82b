/*
 * Takes the port's name from the environment, else COM5, and starts no process itself.
 */
#include <cstdlib>

#include "tests/support/test_device.h"

namespace kelvo::test {

struct TestDevice::Impl {};

TestDevice::TestDevice() {
  const char* port = std::getenv("KELVO_TEST_PORT");
  name_ = port ? port : "COM5";
}
TestDevice::~TestDevice() = default;

}  // namespace kelvo::test
