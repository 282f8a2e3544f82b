#pragma once

#include <memory>
#include <string>

namespace kelvo::test {

// The simulated instrument for a contract test: on Linux a kelvo-sim the test starts; under
// Wine the one the harness started and linked as a COM port (KELVO_TEST_PORT, e.g. COM5).
class TestDevice {
 public:
  TestDevice();
  ~TestDevice();
  const std::string& name() const { return name_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string name_;
};

}  // namespace kelvo::test
