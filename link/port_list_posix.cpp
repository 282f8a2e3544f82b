#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/printable.h"
#include "link/port_list.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute. A USB device writes its own strings (product, maker,
// serial number): their control characters are escaped before anyone shows them.
std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return Printable(line);
}

// Legacy ports (ttyS0 to ttyS31 on a PC) exist in /sys whether or not a UART is behind them.
// The serial core says which UART it found in the tty's "type" attribute, 0 for none, whatever
// driver carries the port (serial8250 before Linux 6.5, serial-base's "port" since). Reading the
// attribute opens nothing: opening a device toggles DTR on whatever hangs on it.
bool IsPortWithoutUart(const fs::path& tty_dir) {
  std::error_code ec;
  if (!fs::exists(tty_dir / "type", ec)) return false;  // USB and other drivers: always real
  return ReadLine(tty_dir / "type") == "0";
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

// Whether the announcing process still runs (EPERM: it does, as another user's).
bool ProcessRuns(const std::string& name) {
  if (name.empty() || name.size() > 9 ||
      name.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long pid = std::strtol(name.c_str(), nullptr, 10);
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The simulators' terminals announced in folder. Only a folder of our own that nobody else may
// write is read, and only a pseudo-terminal that exists is taken from it: another user must not
// be able to put a port of their choosing into our list.
void AddSimulators(const std::string& folder, std::vector<PortInfo>& ports) {
  struct stat st {};
  if (folder.empty() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!ProcessRuns(entry.path().filename().string())) continue;  // left by a killed one
    std::ifstream in(entry.path());
    std::string path;
    std::getline(in, path);
    constexpr std::string_view kPts = "/dev/pts/";
    if (path.rfind(kPts, 0) != 0 || path.size() == kPts.size() ||
        path.find_first_not_of("0123456789", kPts.size()) != std::string::npos ||
        ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
      continue;
    }
    PortInfo info;
    info.path = path;
    info.description = "kelvo-sim";
    info.simulator = true;
    ports.push_back(std::move(info));
  }
}

}  // namespace

std::string SimulatorFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  return std::string(runtime) + "/kelvo-sim";
}

std::vector<PortInfo> ListSerialPorts(const std::string& sys_root, const std::string& dev_root,
                                      const std::string& sim_folder) {
  std::vector<PortInfo> ports;
  std::error_code ec;
  const fs::path tty_class = fs::path(sys_root) / "class" / "tty";
  for (const auto& entry : fs::directory_iterator(tty_class, ec)) {
    const fs::path device_dir = entry.path() / "device";
    if (!fs::exists(device_dir, ec)) continue;  // virtual consoles and pseudo-terminals
    const std::string name = entry.path().filename().string();
    PortInfo info;
    info.path = (fs::path(dev_root) / name).string();
    if (IsPortWithoutUart(entry.path())) continue;
    AddUsbDetails(device_dir, info);
    if (fs::exists(device_dir / "latency_timer", ec)) {
      info.latency_ms = ReadLine(device_dir / "latency_timer");
    }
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
  AddSimulators(sim_folder, ports);
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return a.path < b.path; });
  return ports;
}

bool PortPresent(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace kelvo
