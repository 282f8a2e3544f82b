#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
// Loads a HEX file that must load cleanly; fails the test otherwise.
std::vector<uint8_t> LoadImage(const std::string& path, uint32_t capacity);
// Bytes that look like firmware: a pattern that no two pages share, with some 0xFF runs.
std::vector<uint8_t> MakeImage(uint32_t size, uint32_t seed);

}  // namespace kelvo::test
