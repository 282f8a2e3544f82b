#include "files/safe_save.h"

namespace kelvo {

bool SameFileTarget(const FileTarget& a, const FileTarget& b) {
  if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
  return a.dir_dev == b.dir_dev && a.dir_ino == b.dir_ino && a.name == b.name;
}

}  // namespace kelvo
