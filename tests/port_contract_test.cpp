// The serial port's contract, through Port& only, against the simulated instrument: the same
// test runs natively on a pseudo-terminal and under Wine on a COM port.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jobs/bootloader.h"
#include "link/controller.h"
#include "link/serial_port.h"
#include "tests/support/fakes.h"
#include "tests/support/test_device.h"
#include "tests/support/ticking.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;

TEST(PortContract, ProbeExchangeThenCommands) {
  test::TestDevice device;
  SerialPort serial;
  Port& port = serial;
  test::RecordingLog log;
  test::ManualJobs jobs;
  uint8_t tx = 0, rx = 0;
  // Everything the controller is given is declared before it, so it all still exists when the
  // controller is destroyed.
  Controller controller(port, log, jobs, &tx, &rx);
  ASSERT_TRUE(controller.OnConnect(device.name())) << log.text;
  // A true return from OnConnect is not yet a connection; the state has to reach Connected while
  // TickUntil drives the controller.
  ASSERT_TRUE(test::TickUntil(controller, [&] {
    return controller.state() == ConnState::Connected;
  })) << log.text;
  EXPECT_EQ(log.text, device.name() + ": Connecting...  OK!\r\n");

  // The bootloader talks over the port the controller opened, so its commands depend on the
  // finished probe exchange above.
  Bootloader boot(port);
  uint8_t page[FlashPageSize];
  EXPECT_TRUE(boot.ReadFlashPage(3, page)) << DescribeCommandFailure(boot.failure());
  const uint8_t field[3] = {0x11, 0x13, 0x1A};  // flow-control and end-of-file bytes pass as data
  EXPECT_TRUE(boot.WriteEeprom(14, 3, field)) << DescribeCommandFailure(boot.failure());
  uint8_t back[3] = {};
  EXPECT_TRUE(boot.ReadEeprom(14, 3, back)) << DescribeCommandFailure(boot.failure());
  EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(field, field + 3));
  controller.OnStop();
  EXPECT_FALSE(port.IsOpen());
}

TEST(PortContract, SilenceAndCloseEndATransfer) {
  test::TestDevice device;
  SerialPort serial(300);
  Port& port = serial;
  ASSERT_TRUE(port.Open(device.name(), nullptr));
  uint8_t cell = 0;
  auto start = Clock::now();
  EXPECT_FALSE(port.Read(&cell, 1)) << "the device sends nothing unasked";
  EXPECT_EQ(port.LastFailure().kind, TransferError::Silent);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  // With a one-minute bound, a read that ends within three seconds can only have been ended by the
  // close.
  serial.set_silence_ms(60000);
  bool read = true;
  std::thread job([&] { read = port.Read(&cell, 1); });
  // This gives the job time to be waiting inside Read before the port is closed under it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  start = Clock::now();
  port.Close();
  job.join();
  // The job thread writes this flag without a lock, so it may be looked at only after the join.
  EXPECT_FALSE(read);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "the close did not wake the read";
}

}  // namespace
}  // namespace kelvo
