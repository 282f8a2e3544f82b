#include "link/port_list.h"

namespace kelvo {

std::string ShortPortName(const std::string& path) {
  constexpr std::string_view kDev = "/dev/";
  if (path.compare(0, kDev.size(), kDev) == 0) return path.substr(kDev.size());
  const size_t slash = path.rfind('/');  // a link elsewhere: its own name
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DescribePort(const PortInfo& port) {
  std::string text;
  auto add = [&text](const std::string& prefix, const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += ", ";
    text += prefix + part;
  };
  add("", port.description);
  add("USB ", port.usb_id);
  add("serial ", port.serial);
  add("", port.by_id);
  return text;
}

}  // namespace kelvo
