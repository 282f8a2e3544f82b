// One mapper per system: a native error as its kind, its code and the system's words.
#include "base/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "link/port.h"

#ifdef _WIN32
#include <windows.h>

#include "link/serial_port.h"
#endif

namespace kelvo {
namespace {

TEST(SystemError, FileWordsByKind) {
  // These two kinds have fixed words on every system; ENOENT below takes the system's own.
  EXPECT_EQ(FileErrorText(EBUSY), "in use by another program");
  EXPECT_EQ(FileErrorText(ENOTSUP),
            "a terminal or device (another instrument's port?), not a file");
#ifdef _WIN32
  // Windows' words on Windows, never POSIX's.
  const std::string windows = SystemErrorFromWindows(ERROR_FILE_NOT_FOUND).text;
  // The file words leave out the number, so the expected text is cut just before " (error 2)".
  EXPECT_EQ(FileErrorText(ENOENT), windows.substr(0, windows.find(" (error 2)")));
  EXPECT_NE(FileErrorText(ENOENT), std::strerror(ENOENT));
  // Membership of the dialout group is a Unix matter, so a refusal on Windows must not advise it.
  const PortError refused{EACCES, "COM5", PortStep::Open, "", ""};
  EXPECT_EQ(DescribePortError(refused).find("dialout"), std::string::npos);
#else
  EXPECT_EQ(FileErrorText(ENOENT), std::strerror(ENOENT));
#endif
}

TEST(SystemError, PortSettingsStepIsNamed) {
  // No system text is given here, so the words after the step's prefix come from the error number.
  const PortError settings{EINVAL, "/dev/ttyUSB0", PortStep::Settings, "", ""};
  EXPECT_EQ(DescribePortError(settings),
            std::string("the device did not take the line settings (115200 8N1): ") +
                std::strerror(EINVAL));
  // When the error brings the system's own text, that text is the whole description: neither the
  // step nor strerror(EIO) shows in it. The transfer failure below follows the same rule.
  const PortError worded{EIO, "COM5", PortStep::Open, "", "The device is not ready. (error 21)"};
  EXPECT_EQ(DescribePortError(worded), "The device is not ready. (error 21)");
  TransferFailure failure{TransferError::System, EIO, 0,
                          "The semaphore timeout period has expired. (error 121)"};
  EXPECT_EQ(DescribeTransferFailure(failure), failure.system_text);
}

#ifdef _WIN32
TEST(SystemError, WindowsCodesKeepTheirWordsAndNumber) {
  // Several codes may share one kind: both not-found codes become ENOENT. That is why the original
  // code is checked as well, since the kind alone could not tell them apart.
  const struct {
    unsigned long code;
    int kind;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT}, {ERROR_PATH_NOT_FOUND, ENOENT},
      {ERROR_ACCESS_DENIED, EACCES},  {ERROR_SHARING_VIOLATION, EBUSY},
      {ERROR_DISK_FULL, ENOSPC},      {ERROR_OPERATION_ABORTED, EINTR},
      {ERROR_GEN_FAILURE, ENODEV},    {ERROR_INVALID_FUNCTION, ENOTTY},
  };
  for (const auto& c : cases) {
    const SystemError e = SystemErrorFromWindows(c.code);
    EXPECT_EQ(e.error_number, c.kind) << c.code;
    EXPECT_EQ(e.code, c.code);
    const std::string number = " (error " + std::to_string(c.code) + ")";
    // This has to stop the test: with a text shorter than the suffix, the subtraction below would
    // wrap round and substr would throw.
    ASSERT_GT(e.text.size(), number.size()) << c.code;
    EXPECT_EQ(e.text.substr(e.text.size() - number.size()), number);
    EXPECT_NE(e.text.find_first_not_of(' '), e.text.size() - number.size()) << "no words";
  }
}

// A device that is not a serial port fails Connect with its reason, instead of "connecting"
// and probing for ever.
TEST(SystemError, NulIsNoSerialPort) {
  SerialPort port;
  PortError error;
  // Windows opens NUL like a file, so a successful open alone does not prove that a serial port is
  // there.
  EXPECT_FALSE(port.Open("NUL", &error));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_NE(error.error_number, 0);
  EXPECT_FALSE(DescribePortError(error).empty());
}
#endif

}  // namespace
}  // namespace kelvo
