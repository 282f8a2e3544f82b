#include "link/port_list.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kelvo {

namespace fs = std::filesystem;

namespace {

std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Legacy 8250 ports exist in /sys whether or not a UART is behind them; ask the driver.
bool Is8250WithoutUart(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  serial_struct info{};
  const bool unknown = ::ioctl(fd, TIOCGSERIAL, &info) != 0 || info.type == PORT_UNKNOWN;
  ::close(fd);
  return unknown;
}

// Walks up from the tty's device to the USB device that carries idVendor and idProduct.
void AddUsbDetails(const fs::path& device_dir, PortInfo& info) {
  std::error_code ec;
  fs::path dir = fs::canonical(device_dir, ec);
  if (ec) return;
  for (int depth = 0; depth < 4 && !dir.empty() && dir != dir.root_path(); ++depth) {
    if (fs::exists(dir / "idVendor", ec)) {
      info.usb_id = ReadLine(dir / "idVendor") + ":" + ReadLine(dir / "idProduct");
      info.serial = ReadLine(dir / "serial");
      const std::string maker = ReadLine(dir / "manufacturer");
      const std::string product = ReadLine(dir / "product");
      info.description =
          maker.empty() ? product : (product.empty() ? maker : maker + " " + product);
      return;
    }
    dir = dir.parent_path();
  }
}

}  // namespace

std::vector<PortInfo> ListSerialPorts(const std::string& sys_root, const std::string& dev_root) {
  std::vector<PortInfo> ports;
  std::error_code ec;
  const fs::path tty_class = fs::path(sys_root) / "class" / "tty";
  for (const auto& entry : fs::directory_iterator(tty_class, ec)) {
    const fs::path device_dir = entry.path() / "device";
    if (!fs::exists(device_dir, ec)) continue;  // virtual consoles and pseudo-terminals
    const std::string name = entry.path().filename().string();
    PortInfo info;
    info.path = (fs::path(dev_root) / name).string();
    const std::string driver = fs::read_symlink(device_dir / "driver", ec).filename().string();
    if (driver == "serial8250" && Is8250WithoutUart(info.path)) continue;
    AddUsbDetails(device_dir, info);
    ports.push_back(std::move(info));
  }

  const fs::path by_id = fs::path(dev_root) / "serial" / "by-id";
  for (const auto& link : fs::directory_iterator(by_id, ec)) {
    const fs::path target =
        fs::weakly_canonical(link.path().parent_path() / fs::read_symlink(link.path(), ec), ec);
    for (auto& port : ports) {
      if (target.filename() == fs::path(port.path).filename()) port.by_id = link.path().string();
    }
  }
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return a.path < b.path; });
  return ports;
}

}  // namespace kelvo
