#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvo::test {

// Where the tests find what they use (paths.cpp).
std::string Fixture(const std::string& name);         // tests/fixtures/NAME
std::string SourceFile(const std::string& relative);  // a file of the source tree
std::string FlashProgram();                           // the kelvo-flash built for the tests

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

// Sets an environment variable for the object's life, then puts back what was there (or nothing).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
// Loads a HEX file that must load cleanly; fails the test otherwise.
std::vector<uint8_t> LoadImage(const std::string& path, uint32_t capacity);
// Bytes that look like firmware: a pattern that no two pages share, with some 0xFF runs.
std::vector<uint8_t> MakeImage(uint32_t size, uint32_t seed);

// The two HEX files of an update, from MakeImage with the seeds given, in a folder of their own:
// flash.hex and eeprom.hex.
struct UpdateFiles {
  UpdateFiles(uint32_t flash_seed, uint32_t eeprom_seed);
  std::string File(const std::string& name) const { return dir.File(name); }
  TempDir dir;
  std::vector<uint8_t> flash;
  std::vector<uint8_t> eeprom;
};

// Runs fn in a child process as the unprivileged user "nobody" (65534), for the cases a plain
// user meets. Returns what fn returned ("" for success), or why it could not run; "skip" when
// this process cannot change its user.
std::string AsPlainUser(const std::function<std::string()>& fn);
inline constexpr unsigned kPlainUid = 65534;

}  // namespace kelvo::test
