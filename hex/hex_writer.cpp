#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hex/hex_file.h"

namespace kelvo {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";
constexpr size_t kOutChunk = 64 * 1024;

// Formats records into a fixed buffer and hands it to the file in large writes.
class RecordSink {
 public:
  explicit RecordSink(int fd) : fd_(fd) {}

  void Put(char c) {
    if (used_ == kOutChunk) Flush();
    buf_[used_++] = c;
  }
  void PutHex(uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) Put(kDigits[(value >> (4 * i)) & 0xF]);
  }
  void PutText(const char* s) {
    while (*s) Put(*s++);
  }
  bool Flush() {
    size_t done = 0;
    while (ok_ && done < used_) {
      const ssize_t n = ::write(fd_, buf_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
    used_ = 0;
    return ok_;
  }

 private:
  int fd_;
  bool ok_ = true;
  size_t used_ = 0;
  char buf_[kOutChunk];
};

void FormatRecords(RecordSink& out, const uint8_t* image, uint32_t size) {
  const bool linear = size > 65536;
  uint32_t position = 0;
  uint32_t remaining = size;
  bool have_segment = false;
  uint32_t segment = 0;
  do {
    if (linear && (!have_segment || position / 65536 != segment)) {
      segment = position / 65536;
      have_segment = true;
      const uint32_t check = (256 - (6 + (segment >> 8) + (segment & 0xFF))) & 0xFF;
      out.PutText(":02000004");
      out.PutHex(segment, 4);
      out.PutHex(check, 2);
      out.Put('\n');
    }
    const uint32_t count = remaining < 32 ? remaining : 32;
    const uint32_t address = position & 0xFFFF;
    uint32_t sum = count + (address & 0xFF) + (address >> 8);
    out.Put(':');
    out.PutHex(count, 2);
    out.PutHex(address, 4);
    out.PutText("00");
    for (uint32_t i = 0; i < count; ++i) {
      out.PutHex(image[position + i], 2);
      sum += image[position + i];
    }
    out.PutHex((256 - (sum & 0xFF)) & 0xFF, 2);
    out.Put('\n');
    position += count;
    remaining -= count;
  } while (remaining > 0);
  out.PutText(":00000001FF");
}

// The permission bits a newly created file gets under the process's umask.
mode_t NewFileMode() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char row[256];
    while (std::fgets(row, sizeof row, f)) {
      if (std::strncmp(row, "Umask:", 6) == 0) {
        mask = static_cast<mode_t>(std::strtoul(row + 6, nullptr, 8));
        break;
      }
    }
    std::fclose(f);
  }
  return 0666 & ~mask;
}

}  // namespace

HexResult WriteHexFile(const uint8_t* image, const std::string& path, uint32_t size) {
  if (path.empty()) return CreateError;

  // Write through a symbolic link to the file it names, as an in-place rewrite would.
  std::string target = path;
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) target = resolved;
  }
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return CreateError;

  // A complete temporary beside the target replaces it in one rename, so a failed write never
  // costs the file that was there before.
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return CreateError;

  ::fchmod(fd, exists ? (existing.st_mode & 07777) : NewFileMode());
  if (exists) {
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      // Not ours to keep: the file then belongs to whoever saved it.
    }
  }

  RecordSink out(fd);
  FormatRecords(out, image, size);
  bool ok = out.Flush();
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return WriteError;
  }
  // Make the rename itself durable; a failure here leaves a complete file all the same.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok;
}

}  // namespace kelvo
