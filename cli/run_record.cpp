#include "cli/run_record.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "cli/input_file.h"
#include "cli/json.h"

namespace kelvo::cli {

std::string Sha256Hex(const uint8_t* data, size_t size) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, size, data);
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

std::string Sha256OfFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (ReadInput(path, kMaxInputBytes, bytes) != 0) return {};
  return Sha256Hex(bytes.data(), bytes.size());
}

namespace {

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::string ResultJson(const RunRecord& r, bool with_port) {
  std::string json = "{";
  if (with_port) json += "\"port\":" + JsonString(r.port) + ",";
  json += "\"result\":" + JsonString(r.result) + ",\"exit\":" + std::to_string(r.exit) +
          ",\"phase\":" + JsonString(r.phase) + ",\"seconds\":" + Seconds(r.seconds) + "}";
  return json;
}

std::string LogJson(const RunRecord& r) {
  std::string json = "{\"time\":" + JsonString(UtcNow()) +
                     ",\"tool\":" + JsonString(std::string("kelvo-flash ") + KELVO_VERSION) +
                     ",\"host\":" + JsonString(HostName()) + ",\"port\":" + JsonString(r.port) +
                     ",\"by_id\":" + JsonString(r.by_id) +
                     ",\"usb_serial\":" + JsonString(r.usb_serial) +
                     ",\"mode\":" + JsonString(r.mode) + ",\"eeprom\":" + JsonString(r.eeprom) +
                     ",\"only_changed\":" + (r.only_changed ? "true" : "false") + ",\"files\":[";
  for (size_t i = 0; i < r.files.size(); ++i) {
    const FileRecord& f = r.files[i];
    json += std::string(i ? "," : "") + "{\"role\":" + JsonString(f.role) +
            ",\"path\":" + JsonString(f.path) + ",\"sha256\":" + JsonString(f.sha256) + "}";
  }
  json += "],\"phases\":[";
  for (size_t i = 0; i < r.phases.size(); ++i) {
    const PhaseRecord& p = r.phases[i];
    json += std::string(i ? "," : "") + "{\"phase\":" + JsonString(p.phase) +
            ",\"result\":" + JsonString(p.result) + ",\"seconds\":" + Seconds(p.seconds) + "}";
  }
  json += "],\"result\":" + JsonString(r.result) + ",\"exit\":" + std::to_string(r.exit) +
          ",\"seconds\":" + Seconds(r.seconds) + "}";
  return json;
}

int AppendLogLine(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const std::string whole = line + "\n";
  const ssize_t n = ::write(fd, whole.data(), whole.size());
  const int err = n == static_cast<ssize_t>(whole.size()) ? 0 : (n < 0 ? errno : EIO);
  if (::close(fd) != 0 && err == 0) return errno;
  return err;
}

}  // namespace kelvo::cli
