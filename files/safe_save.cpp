#include "files/safe_save.h"

namespace kelvo {

bool SameFileTarget(const FileTarget& a, const FileTarget& b) {
  // A file system without file numbers (some network shares) leaves them 0: names decide.
  if (a.exists && b.exists && (a.ino != 0 || b.ino != 0)) return a.dev == b.dev && a.ino == b.ino;
  return a.dir_dev == b.dir_dev && a.dir_ino == b.dir_ino && a.name == b.name;
}

}  // namespace kelvo
