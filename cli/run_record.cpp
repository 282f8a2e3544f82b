/*
 * Builds the JSON text of one run: ResultJson gives the short object, LogJson the full line, and
 * both end with the fields from OutcomeJson. Strings pass through JsonString, while numbers,
 * booleans and null go in bare.
 */
#include "cli/run_record.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "cli/json.h"
#include "cli/read_input.h"
#include "cli/system.h"

namespace kelvo::cli {

namespace {

// Fixed to milliseconds: 46.2134 gives 46.213.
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

// The fields both records share, behind the port.
std::string OutcomeJson(const RunRecord& r) {
  // Starts with a comma, so the caller must already have written a field, and must add the closing
  // brace itself.
  std::string json = ",\"unit_id\":" + JsonString(r.unit_id) +
                     ",\"result\":" + JsonString(r.result) + ",\"exit\":" + std::to_string(r.exit) +
                     ",\"phase\":" + JsonString(r.phase) + ",\"reason\":" + JsonString(r.reason);
  // A negative count becomes null, which keeps a job that writes no pages apart from an update
  // that wrote 0.
  json += ",\"pages_written\":" +
          (r.pages_written < 0 ? std::string("null") : std::to_string(r.pages_written));
  return json + ",\"seconds\":" + Seconds(r.seconds);
}

}  // namespace

std::string ResultJson(const RunRecord& r) {
  return "{\"port\":" + JsonString(r.port) + OutcomeJson(r) + "}";
}

std::string LogJson(const RunRecord& r) {
  // The time is taken as the line is built, not when the run began.
  std::string json = "{\"time\":" + JsonString(UtcNow()) +
                     ",\"tool\":" + JsonString(std::string("kelvo-flash ") + KELVO_VERSION) +
                     ",\"host\":" + JsonString(HostName()) + ",\"port\":" + JsonString(r.port) +
                     ",\"by_id\":" + JsonString(r.by_id) +
                     ",\"usb_serial\":" + JsonString(r.usb_serial) +
                     ",\"mode\":" + JsonString(r.mode) + ",\"eeprom\":" + JsonString(r.eeprom) +
                     ",\"only_changed\":" + (r.only_changed ? "true" : "false") + ",\"files\":[";
  // The comma goes before each element but the first, so an empty list gives a valid [].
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
  // Closes the phases before the shared fields. JsonString escapes newlines within values, so the
  // record stays on one line; no line end is added here.
  json += "]" + OutcomeJson(r) + "}";
  return json;
}

}  // namespace kelvo::cli
