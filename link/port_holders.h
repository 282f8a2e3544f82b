#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvo {

struct PortHolder {
  pid_t pid = 0;
  std::string name;  // the program's name, as /proc/PID/comm tells it
};

// The other processes that hold the character device rdev open, found by their descriptors
// under proc_root. A program that does not lock the port (cat, screen, a script, ModemManager
// probing a new adapter) would eat the bootloader's replies. Processes that this one may not
// inspect are skipped.
std::vector<PortHolder> FindPortHolders(dev_t rdev, const std::string& proc_root = "/proc");

// "cat, PID 4242" for the first holder, and how many more.
std::string DescribeHolders(const std::vector<PortHolder>& holders);

}  // namespace kelvo
