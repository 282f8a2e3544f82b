/*
 * Gives tests throwaway folders, temporary environment values, whole-file text access and
 * repeatable firmware images. Folders and environment values last as long as the object that made
 * them; its destructor undoes them. UpdateFiles joins the parts, generating two images from seeds
 * and writing them as HEX files into its own folder.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "hex/hex_file.h"

namespace kelvo::test {

TempDir::TempDir() {
  // A fresh name each time; create_directory fails on one that exists, so none is shared.
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "kelvo-test-%08x", random());
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = (base / name).generic_string();
      return;
    }
  }
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec, a failed removal is ignored instead of throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

namespace {
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value ? value : "");  // an empty value removes it
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}
}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    // Copied, because the SetEnv below may invalidate the pointer getenv returned.
    old_ = old;
  }
  SetEnv(name, value.c_str());
}

ScopedEnv::~ScopedEnv() {
  SetEnv(name_, had_ ? old_.c_str() : nullptr);
}

std::string ReadText(const std::string& path) {
  // A file that does not exist yet reads as empty text, so a caller can poll for it.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<uint8_t> LoadImage(const std::string& path, uint32_t capacity) {
  std::vector<uint8_t> image(capacity);
  uint32_t size = capacity;
  // A mismatch fails the test but does not stop it: the caller still gets capacity bytes.
  EXPECT_EQ(ReadHexFile(size, path, image.data()), HexResult::Ok) << path;
  return image;
}

std::vector<uint8_t> MakeImage(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> image(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Blocks 3, 10, 17 and so on are all 0xFF, the first at bytes 12288 to 16383; x advances
    // through them too.
    image[i] = (i / 4096) % 7 == 3 ? 0xFF : static_cast<uint8_t>(x >> 16);
  }
  return image;
}

UpdateFiles::UpdateFiles(uint32_t flash_seed, uint32_t eeprom_seed)
    : flash(MakeImage(FlashSize, flash_seed)), eeprom(MakeImage(EepromSize, eeprom_seed)) {
  WriteHexFile(flash.data(), File("flash.hex"), FlashSize);
  WriteHexFile(eeprom.data(), File("eeprom.hex"), EepromSize);
}

}  // namespace kelvo::test
