#include "cli/run_record.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "cli/input_file.h"
#include "cli/json.h"
#include "cli/system.h"

namespace kelvo::cli {

std::string Sha256Hex(const uint8_t* data, size_t size) {
  uint8_t digest[32];
  if (!Sha256(data, size, digest)) return {};
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

namespace {

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  const std::tm utc = *std::gmtime(&now);  // the records are made on the main thread only
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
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

}  // namespace kelvo::cli
