#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "production/system.h"

namespace kelvo::production {

// The kernel sets an FTDI adapter's timer low for its ports; a driver that takes no low latency
// keeps its own.
const char* const kLatencyMend =
    "the adapter's driver does not take low latency: set its Latency Timer to 1 ms "
    "(an FTDI adapter: echo 1 > /sys/bus/usb-serial/devices/ttyUSB0/latency_timer), or use "
    "another adapter";

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool SameDevice(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsStream(const std::string& path, FILE* f) {
  struct stat sp {
  }, sf{};
  if (::stat(path.c_str(), &sp) != 0 || ::fstat(::fileno(f), &sf) != 0) return false;
  // Two opens of one terminal are one device, but a terminal never takes a HEX file anyway.
  return sp.st_dev == sf.st_dev && sp.st_ino == sf.st_ino;
}

std::string FolderOthersMayChange(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(folder, ec);
  if (ec) return {};
  std::filesystem::path at = whole.root_path();
  std::vector<std::filesystem::path> chain = {at};
  for (const auto& part : whole.relative_path()) {
    if (part.empty()) continue;
    at /= part;
    chain.push_back(at);
  }
  for (const auto& dir : chain) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;  // made later, by us
    const bool others_own = st.st_uid != ::geteuid() && st.st_uid != 0;
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX);
    if (others_own || others_write) return dir.string();
  }
  return {};
}

bool IsFifo(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace kelvo::production
