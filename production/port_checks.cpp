#include "production/port_checks.h"

#include "base/printable.h"
#include "link/port_list.h"
#include "production/system.h"

namespace kelvo::production {

// The ports to run on: "usb:SERIAL" and "usb:VID:PID[:N]" name an adapter, whatever path it
// got when it was plugged in; a path stands for itself. The same port twice (also once by a path
// and once through a link or a selector) is refused: the second run would find it held by the
// first.
bool ResolvePorts(const std::vector<std::string>& given, std::vector<std::string>& ports,
                  Faults& faults) {
  const std::vector<PortInfo> present = ListSerialPorts();
  bool ok = true;
  for (const std::string& port : given) {
    std::string error;
    const std::string path = ResolvePortName(port, present, &error);
    if (path.empty()) {
      faults.Add(MakeFault(FaultKind::Port, port, error));
      ok = false;
      continue;
    }
    ports.push_back(path);
  }
  for (size_t i = 0; ok && i < ports.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (SameDevice(ports[i], ports[j])) {
        faults.Add(MakeFault(FaultKind::Port, given[i],
                             "the same port is given twice: " + Printable(given[j]) + " and " +
                                 Printable(given[i])));
        ok = false;
        break;
      }
    }
  }
  return ok;
}

}  // namespace kelvo::production
