#include "link/low_latency.h"

#include <sys/ioctl.h>

namespace kelvo {

SerialIoctls SerialIoctls::System() {
  return {[](int fd, serial_struct* info) { return ::ioctl(fd, TIOCGSERIAL, info); },
          [](int fd, const serial_struct* info) { return ::ioctl(fd, TIOCSSERIAL, info); }};
}

void LowLatency::Apply(int fd) {
  changed_ = false;
  // Pseudo-terminals and some drivers have no serial ioctls: nothing to do there.
  if (ops_.get(fd, &saved_) != 0 || (saved_.flags & ASYNC_LOW_LATENCY)) return;
  serial_struct fast = saved_;
  fast.flags |= ASYNC_LOW_LATENCY;
  changed_ = ops_.set(fd, &fast) == 0;
}

void LowLatency::Restore(int fd) {
  if (!changed_) return;
  ops_.set(fd, &saved_);
  changed_ = false;
}

}  // namespace kelvo
