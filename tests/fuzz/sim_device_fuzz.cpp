// libFuzzer target: any bytes from a host into the simulated bootloader, after the probe
// exchange, with every fault switched on by the first byte. It must never read or write
// outside its memories, and no byte may get more than an echo, the data asked for and one reply.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sim/sim_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kelvo::sim::Faults faults;
  faults.echo = data[0] & 1;
  faults.noise = data[0] & 2;
  faults.fail_at = (data[0] >> 2) & 7;
  if (data[0] & 0x20) faults.flip_flash = 0x1234;
  static kelvo::sim::SimDevice device;
  device = kelvo::sim::SimDevice(faults);  // one allocation for all runs
  std::vector<uint8_t> out;
  device.Receive('A', out);
  device.Receive('B', out);
  for (size_t i = 1; i < size; ++i) {
    out.clear();
    device.Receive(data[i], out);
    // The longest answer: an echo, the whole EEPROM and the reply byte.
    if (out.size() > 1 + kelvo::EepromSize + 1) std::abort();
  }
  return 0;
}
