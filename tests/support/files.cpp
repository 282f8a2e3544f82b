#include "tests/support/files.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hex/hex_file.h"

namespace kelvo::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadText(const std::string& path) {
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
  EXPECT_EQ(ReadHexFile(size, path, image.data()), Ok) << path;
  return image;
}

std::vector<uint8_t> MakeImage(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> image(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    image[i] = (i / 4096) % 7 == 3 ? 0xFF : static_cast<uint8_t>(x >> 16);
  }
  return image;
}

UpdateFiles::UpdateFiles(uint32_t flash_seed, uint32_t eeprom_seed)
    : flash(MakeImage(FlashSize, flash_seed)), eeprom(MakeImage(EepromSize, eeprom_seed)) {
  WriteHexFile(flash.data(), File("flash.hex"), FlashSize);
  WriteHexFile(eeprom.data(), File("eeprom.hex"), EepromSize);
}

std::string AsPlainUser(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return "skip";
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    std::string result;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kPlainUid) != 0 || ::setuid(kPlainUid) != 0) {
      result = "could not become the plain user";
    } else {
      result = fn();
    }
    if (::write(p[1], result.data(), result.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(p[1]);
  std::string result;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the plain user's process failed";
  return result;
}

}  // namespace kelvo::test
