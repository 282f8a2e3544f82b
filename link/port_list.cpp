/*
 * Turns what a person types for a port into a path, and a port's details into text to show. A name
 * is resolved purely against the list the caller passes in, so no device is touched and the answer
 * is only as fresh as that list. The text helpers work on one path or entry alone, and nothing
 * here keeps state between calls.
 */
#include "link/port_list.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kelvo {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsHexId(const std::string& text) {
  return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

}  // namespace

std::string ResolvePortName(const std::string& name, const std::vector<PortInfo>& present,
                            std::string* error) {
  constexpr std::string_view kUsb = "usb:";
  // Any other name goes back unchecked, even an empty one, and error stays untouched.
  if (name.compare(0, kUsb.size(), kUsb) != 0) return name;
  const std::string what = name.substr(kUsb.size());
  auto fail = [&](const std::string& why) {
    if (error) *error = name + ": " + why + " (kelvo-flash ports lists the adapters)";
    return std::string();
  };
  // VID:PID with an optional :N, else a serial number.
  std::vector<std::string> parts;
  // "0403:6001:2" gives three parts. At the last one colon is npos, and substr cuts the huge count
  // to what is left.
  for (size_t from = 0;;) {
    const size_t colon = what.find(':', from);
    parts.push_back(what.substr(from, colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  std::vector<const PortInfo*> matches;
  // Anything not shaped like IDs is taken whole as a serial number, colons included.
  if ((parts.size() == 2 || parts.size() == 3) && IsHexId(parts[0]) && IsHexId(parts[1])) {
    const std::string id = Lower(parts[0] + ":" + parts[1]);
    for (const PortInfo& p : present) {
      if (Lower(p.usb_id) == id) matches.push_back(&p);
    }
    if (parts.size() == 3) {
      char* end = nullptr;
      const long n = std::strtol(parts[2].c_str(), &end, 10);
      // strtol also stops at the terminator for an empty text, hence the separate check.
      if (parts[2].empty() || *end != '\0' || n < 1) return fail("N counts from 1");
      if (static_cast<size_t>(n) > matches.size()) {
        return fail("there are " + std::to_string(matches.size()) + " such adapters");
      }
      return matches[static_cast<size_t>(n - 1)]->path;
    }
  } else {
    // An empty serial would match every port that has none.
    if (what.empty()) return fail("no serial number given");
    for (const PortInfo& p : present) {
      if (p.serial == what) matches.push_back(&p);
    }
  }
  if (matches.empty()) return fail("no such adapter is plugged in");
  if (matches.size() > 1) {
    std::string paths;
    for (const PortInfo* p : matches) paths += (paths.empty() ? "" : ", ") + p->path;
    return fail("more than one adapter fits (" + paths + "); add :N");
  }
  return matches[0]->path;
}

std::string ShortPortName(const std::string& path) {
  constexpr std::string_view kDev = "/dev/";
  if (path.compare(0, kDev.size(), kDev) == 0) return path.substr(kDev.size());
  const size_t slash = path.rfind('/');  // a link elsewhere: its own name
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string PortLabel(const PortInfo& port) {
  return ShortPortName(port.path) + (port.simulator ? " (simulator)" : "");
}

std::string DescribePort(const PortInfo& port) {
  std::string text;
  // Skips empty parts before placing the comma, so missing details leave no stray separators.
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
