#pragma once

#include <string>
#include <vector>

namespace kelvo {

struct PortInfo {
  std::string path;         // /dev/ttyUSB0
  std::string description;  // product name where the device tells it
  std::string usb_id;       // "0403:6001" for USB devices
  std::string serial;       // USB serial number
  std::string by_id;        // /dev/serial/by-id/... link naming this device
  std::string latency_ms;   // the USB adapter's latency timer, where its driver shows it
  bool simulator = false;   // a running kelvo-sim's pseudo-terminal
};

// The name a person tells ports apart by: the path below /dev ("ttyUSB0", "pts/3"), or the
// file name of a link elsewhere.
std::string ShortPortName(const std::string& path);
// A port list's entry: the short name, and " (simulator)" for a simulator's terminal.
std::string PortLabel(const PortInfo& port);
// What else is known of a port, for a tooltip: "FTDI FT232R, USB 0403:6001, serial A1B2,
// /dev/serial/by-id/usb-FTDI_..."; empty when nothing is.
std::string DescribePort(const PortInfo& port);

// The port a name given by a person stands for. "usb:SERIAL" is the adapter with that USB serial
// number; "usb:VID:PID" the one adapter with those IDs, "usb:VID:PID:N" the Nth of them (from 1,
// in the order of their paths); any other name is a path and stands for itself. Returns the
// path, or empty with the reason in error when no port, or more than one, fits.
std::string ResolvePortName(const std::string& name, const std::vector<PortInfo>& present,
                            std::string* error);

// Whether a serial device of that name is present now (an adapter may come later).
bool PortPresent(const std::string& path);

// Where a running kelvo-sim announces its terminal, so that port lists show it without listing
// every terminal of the machine: a file named by its process id, holding the terminal's path,
// in the user's own runtime folder ($XDG_RUNTIME_DIR/kelvo-sim). Empty when there is none.
std::string SimulatorFolder();

// The serial devices present on this machine, sorted by path, and the simulators announced in
// sim_folder whose process still runs. sys_root, dev_root and sim_folder let tests point the
// enumeration at a prepared tree.
std::vector<PortInfo> ListSerialPorts(const std::string& sys_root = "/sys",
                                      const std::string& dev_root = "/dev",
                                      const std::string& sim_folder = SimulatorFolder());

}  // namespace kelvo
