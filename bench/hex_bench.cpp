// Load and save times of the two HEX files in use: the 256 KiB flash and the 4 KiB EEPROM.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hex/hex_file.h"

namespace {

// The process id keeps two runs at the same time from sharing a file.
std::string TempPath(const char* name) {
  return std::string("/tmp/kelvo-bench-") + std::to_string(getpid()) + name;
}

std::vector<uint8_t> Image(uint32_t size) {
  std::vector<uint8_t> image(size);
  // A repeatable pattern whose 512-byte blocks differ: i * 131 starts again every 256 bytes, while
  // i >> 9 adds one more per block, so byte 0 is 0 and byte 512 is 1.
  for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return image;
}

void BM_Write(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const auto image = Image(size);
  const std::string path = TempPath("-w.hex");
  for (auto _ : state) {
    if (kelvo::WriteHexFile(image.data(), path, size) != kelvo::HexResult::Ok)
      state.SkipWithError("write failed");
  }
  ::unlink(path.c_str());
}

void BM_Read(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const auto image = Image(size);
  const std::string path = TempPath("-r.hex");
  // Written once before the timed loop, so only the reading is measured.
  kelvo::WriteHexFile(image.data(), path, size);
  std::vector<uint8_t> back(size);
  for (auto _ : state) {
    // Goes in as the room in the buffer and can come back changed, so each round sets it again.
    uint32_t loaded = size;
    if (kelvo::ReadHexFile(loaded, path, back.data()) != kelvo::HexResult::Ok)
      state.SkipWithError("read failed");
    // Makes the buffer count as used, so that the compiler cannot drop the loading as work without
    // effect.
    benchmark::DoNotOptimize(back.data());
  }
  ::unlink(path.c_str());
}

// The reader alone, from HEX text in memory: what the command line checks before the device.
void BM_ReadBytes(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const auto image = Image(size);
  const std::string text = kelvo::HexText(image.data(), size);
  std::vector<uint8_t> back(size);
  for (auto _ : state) {
    uint32_t loaded = size;
    if (kelvo::ReadHexBytes(loaded, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                            back.data()) != kelvo::HexResult::Ok)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(back.data());
  }
  // Counts the characters of the HEX text, not the bytes of the image, so the reported rate is
  // that of text read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

// The argument reaches the function as state.range(0), the image size in bytes.
BENCHMARK(BM_ReadBytes)->Arg(kelvo::FlashSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read)->Arg(kelvo::FlashSize)->Arg(kelvo::EepromSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write)->Arg(kelvo::FlashSize)->Arg(kelvo::EepromSize)->Unit(benchmark::kMicrosecond);
