#include "link/port_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "link/port_holders.h"
#include "tests/support/files.h"
#include "tests/support/sim_process.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteText;

// A /sys and /dev as a PC with legacy ports and a USB adapter shows them: ttyS0 and ttyS1 under
// the old serial8250 driver, ttyS2 and ttyS3 under serial-base's "port" (Linux 6.5 on), each
// pair one without a UART (type 0) and one with; a USB adapter; and a virtual console.
struct SysTree {
  // This has to stay the first member: members are initialised in declaration order, and the two
  // paths below are made from it.
  TempDir dir;
  std::string sys = dir.File("sys");
  std::string dev = dir.File("dev");

  SysTree() {
    // The console gets neither a device link nor a type file, and the listing must leave it out.
    fs::create_directories(sys + "/class/tty/tty0");
    Legacy("ttyS0", "serial8250", "devices/platform/serial8250", "0");
    Legacy("ttyS1", "serial8250", "devices/platform/serial8250", "4");
    Legacy("ttyS2", "port", "devices/platform/serial8250/serial8250:0/serial8250:0.2", "0");
    Legacy("ttyS3", "port", "devices/platform/serial8250/serial8250:0/serial8250:0.3", "4");

    // The descriptive files lie in the 1-1 directory, while the tty's device link ends two levels
    // below it, at 1-1:1.0/ttyUSB0. A lookup that starts at the link has to climb to reach them.
    const std::string usb = sys + "/devices/pci0000:00/usb1/1-1";
    fs::create_directories(usb + "/1-1:1.0/ttyUSB0");
    for (auto [name, value] : {std::pair{"idVendor", "0403"},
                               {"idProduct", "6001"},
                               {"serial", "A1B2"},
                               {"manufacturer", "FTDI"},
                               {"product", "FT232R USB UART"}}) {
      // The values end in a newline here but are expected without one, so the reader has to strip
      // it.
      WriteText(usb + "/" + name, std::string(value) + "\n");
    }
    fs::create_directories(sys + "/class/tty/ttyUSB0");
    fs::create_symlink(usb + "/1-1:1.0/ttyUSB0", sys + "/class/tty/ttyUSB0/device");

    fs::create_directories(dev + "/serial/by-id");
    // From dev/serial/by-id this relative target leads to dev/ttyUSB0, which is never created. The
    // link dangles, so it has to be matched by its target path and not by an existing file.
    fs::create_symlink("../../ttyUSB0", dev + "/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
  }

  void Legacy(const std::string& name, const std::string& driver, const std::string& device,
              const std::string& type) {
    const std::string device_dir = sys + "/" + device;
    fs::create_directories(device_dir);
    fs::create_directories(sys + "/bus/drivers/" + driver);
    // ttyS0 and ttyS1 share one device directory, so the second call finds the link already there;
    // creating it again would throw.
    if (!fs::exists(device_dir + "/driver")) {
      fs::create_symlink(sys + "/bus/drivers/" + driver, device_dir + "/driver");
    }
    fs::create_directories(sys + "/class/tty/" + name);
    fs::create_symlink(device_dir, sys + "/class/tty/" + name + "/device");
    WriteText(sys + "/class/tty/" + name + "/type", type + "\n");
  }
};

TEST(PortList, LegacyPortsWithoutAUartAreLeftOutUnderBothDrivers) {
  SysTree tree;
  const auto ports = ListSerialPorts(tree.sys, tree.dev);
  std::vector<std::string> paths;
  for (const auto& p : ports) paths.push_back(p.path);
  // Comparing whole vectors fixes the order as well as the contents, and the indexes used below
  // rely on that order.
  EXPECT_EQ(paths, (std::vector<std::string>{tree.dev + "/ttyS1", tree.dev + "/ttyS3",
                                             tree.dev + "/ttyUSB0"}));
  ASSERT_EQ(ports.size(), 3u);
  const PortInfo& usb = ports[2];
  EXPECT_EQ(usb.usb_id, "0403:6001");
  EXPECT_EQ(usb.serial, "A1B2");
  EXPECT_EQ(usb.by_id, tree.dev + "/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
  EXPECT_EQ(DescribePort(usb), "FTDI FT232R USB UART, USB 0403:6001, serial A1B2, " + usb.by_id);
  EXPECT_EQ(DescribePort(ports[0]), "");
}

TEST(PortList, ShortNamesTellPortsApart) {
  EXPECT_EQ(ShortPortName("/dev/ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(ShortPortName("/dev/ttyUSB1"), "ttyUSB1");
  // The directory is kept for a pseudo-terminal, where the last part alone would be just "3".
  EXPECT_EQ(ShortPortName("/dev/pts/3"), "pts/3");
  EXPECT_EQ(ShortPortName("/tmp/kelvo-link"), "kelvo-link");
}

// A running simulator announces its terminal in the user's runtime folder and is listed while
// it runs; nothing else in that folder puts a port into the list.
TEST(PortList, RunningSimulatorsAreListedAndNothingElse) {
  TempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  const test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path());
  const std::string folder = runtime.File("kelvo-sim");
  EXPECT_EQ(SimulatorFolder(), folder);
  SysTree tree;
  auto simulators = [&] {
    std::vector<std::string> labels;
    for (const PortInfo& p : ListSerialPorts(tree.sys, tree.dev, folder)) {
      if (p.simulator) labels.push_back(p.path + " " + PortLabel(p));
    }
    return labels;
  };
  {
    test::SimProcess sim;
    const std::string label = sim.path().substr(std::string("/dev/").size()) + " (simulator)";
    EXPECT_EQ(simulators(), std::vector<std::string>{sim.path() + " " + label});
    // Left by a killed simulator, or naming what is no pseudo-terminal: not listed.
    WriteText(folder + "/999999999", sim.path() + "\n");
    WriteText(folder + "/" + std::to_string(::getpid()), "/dev/pts/../null\n");
    WriteText(folder + "/1", "/etc/passwd\n");
    EXPECT_EQ(simulators().size(), 1u);
    // A folder that others may write is not read at all.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_TRUE(simulators().empty());
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(sim.Stop(), 0);
  }
  EXPECT_TRUE(simulators().empty()) << "still listed after the simulator ended";
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3)
      << "the simulator's announcement was left behind";
}

// A program that holds a device without locking it is found with its name and PID.
// A station names its slots by adapter: the names a person gives, and the port each stands for.
TEST(PortList, AdaptersAreFoundByTheirUsbNames) {
  // The first two adapters share a vendor and product ID, so only a serial number or a count can
  // tell them apart. Counting follows the order of this list: "usb:0403:6001:2" gives
  // /dev/ttyUSB1, and ":3" is refused because only two fit.
  const std::vector<PortInfo> present = {
      {"/dev/ttyUSB0", "FTDI", "0403:6001", "A1B2", "", ""},
      {"/dev/ttyUSB1", "FTDI", "0403:6001", "C3D4", "", ""},
      {"/dev/ttyACM0", "CDC", "2341:0043", "7", "", ""},
  };
  const struct {
    std::string name;
    std::string path;  // empty: refused
    std::string says;
  } rows[] = {
      {"/dev/ttyS0", "/dev/ttyS0", ""},
      {"usb:C3D4", "/dev/ttyUSB1", ""},
      {"usb:2341:0043", "/dev/ttyACM0", ""},
      {"usb:0403:6001:2", "/dev/ttyUSB1", ""},
      {"usb:0403:6001:1", "/dev/ttyUSB0", ""},
      {"usb:0403:6001", "", "more than one adapter fits (/dev/ttyUSB0, /dev/ttyUSB1)"},
      {"usb:0403:6001:3", "", "there are 2 such adapters"},
      {"usb:0403:6001:0", "", "N counts from 1"},
      {"usb:FFFF", "", "no such adapter is plugged in"},
      {"usb:", "", "no serial number given"},
  };
  for (const auto& row : rows) {
    std::string error;
    EXPECT_EQ(ResolvePortName(row.name, present, &error), row.path) << row.name;
    // An empty text is found in any string, so the rows that resolve put no condition on the
    // error.
    EXPECT_NE(error.find(row.says), std::string::npos) << row.name << ": " << error;
  }
}

TEST(PortHolders, FindsAnotherProgramHoldingTheDevice) {
  struct stat zero {};
  // The holders are looked up by the device number, st_rdev, and not by the path.
  ASSERT_EQ(::stat("/dev/zero", &zero), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open("/dev/zero", O_RDONLY), 0);
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<PortHolder> holders;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto has_child = [&] {
    return std::any_of(holders.begin(), holders.end(),
                       [&](const PortHolder& h) { return h.pid == pid && h.name == "sleep"; });
  };
  // The child needs a moment to open the device and become "sleep", so the search is repeated
  // until it shows up or five seconds have passed.
  while (!has_child() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    holders = FindPortHolders(zero.st_rdev);
  }
  EXPECT_TRUE(has_child());
  // The test now holds the device too, which makes the check below meaningful: the caller must not
  // be reported as a holder.
  const int mine = ::open("/dev/zero", O_RDONLY);
  for (const PortHolder& h : FindPortHolders(zero.st_rdev)) EXPECT_NE(h.pid, ::getpid());
  ::close(mine);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(DescribeHolders({{4242, "cat"}}), "cat, PID 4242");
  // Only the first holder is named and the others are counted, so two holders give "and 1 more".
  EXPECT_EQ(DescribeHolders({{4242, "cat"}, {7, "screen"}}), "cat, PID 4242, and 1 more");
}

}  // namespace
}  // namespace kelvo
