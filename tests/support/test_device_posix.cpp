/*
 * Backs each device with a simulator of its own, started before name_ copies its path.
 */
#include "tests/support/sim_process.h"
#include "tests/support/test_device.h"

namespace kelvo::test {

struct TestDevice::Impl {
  SimProcess sim;
};

TestDevice::TestDevice() : impl_(std::make_unique<Impl>()), name_(impl_->sim.path()) {}
TestDevice::~TestDevice() = default;

}  // namespace kelvo::test
