#pragma once

#include <linux/serial.h>

#include <functional>

namespace kelvo {

// The serial ioctls that low latency needs, replaceable where no real adapter can show them.
struct SerialIoctls {
  std::function<int(int fd, serial_struct* info)> get;
  std::function<int(int fd, const serial_struct* info)> set;
  static SerialIoctls System();
};

// A USB serial adapter passes a reply on only when its latency timer runs out (16 ms by default
// on FTDI chips): for the 1029 stop-and-wait commands of an update that is about 16 s. Low
// latency (ASYNC_LOW_LATENCY) makes the driver pass bytes on at once. Switched on at Connect
// where the driver offers it and put back at close, as part of the port's saved settings.
class LowLatency {
 public:
  explicit LowLatency(SerialIoctls ops = SerialIoctls::System()) : ops_(std::move(ops)) {}
  // Switches fd to low latency where the driver offers it, remembering what it was.
  void Apply(int fd);
  // Puts back what Apply found; nothing when Apply changed nothing.
  void Restore(int fd);

 private:
  SerialIoctls ops_;
  bool changed_ = false;
  serial_struct saved_{};
};

}  // namespace kelvo
