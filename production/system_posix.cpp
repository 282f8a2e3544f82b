#include <sys/stat.h>
#include <unistd.h>

#include "production/system.h"

namespace kelvo::production {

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

}  // namespace kelvo::production
