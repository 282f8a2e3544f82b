/*
 * Turns one run's record into a single line of JSON, and maps the modes and results to their words
 * and back. RecordJson appends the fields one after the other in a fixed order; the helpers for
 * durations, phases and files each return a complete JSON value that it sets in place. Free text
 * such as paths, ids and reasons goes through JsonString or JsonStringOrNull, so a quote or a line
 * break in it can't end the string or the line. A word that is not in the tables reads back as
 * Other or Failed.
 */
#include "production/record.h"

#include <cstdio>
#include <ctime>

#include "jobs/job_log.h"
#include "production/json.h"
#include "production/system.h"

namespace kelvo::production {

namespace {

// Three decimals, as a bare JSON number: 1.23456 becomes 1.235.
std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

std::string PhaseJson(std::string_view phase, PhaseOutcome outcome, double seconds) {
  return "{\"phase\":" + JsonString(std::string(phase)) +
         ",\"result\":" + JsonString(OutcomeWord(outcome)) + ",\"seconds\":" + Seconds(seconds) +
         "}";
}

// waiting: the wait for the bootloader, which comes first.
std::string PhasesJson(const std::vector<PhaseRecord>& phases,
                       const std::optional<RunRecord::Waiting>& waiting = std::nullopt) {
  std::string json = "[";
  if (waiting) json += PhaseJson("waiting", waiting->outcome, waiting->seconds);
  for (const PhaseRecord& p : phases) {
    // The comma depends on the text so far, not on an index: json is just "[" (size 1) until
    // something is in it, so the first phase gets a comma only when the wait was put before it.
    json += std::string(json.size() > 1 ? "," : "") +
            PhaseJson(RecordPhaseWord(p.phase), p.outcome, p.seconds);
  }
  return json + "]";
}

std::string FileJson(const FileRecord& f) {
  return "{\"path\":" + JsonString(f.path) + ",\"sha256\":" + JsonStringOrNull(f.sha256) + "}";
}

}  // namespace

std::string UtcMillis(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Whole seconds and the rest come from the same count, so they can't disagree: 61250 ms gives
  // second 61, printed as 00:01:01, and the rest 250, printed as ".250Z".
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime returns the length without the closing null, so the milliseconds start on that null
  // and continue the same string.
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

RecordMode ModeOf(JobKind kind) {
  switch (kind) {
    case JobKind::Update:
      return RecordMode::Update;
    case JobKind::Readout:
      return RecordMode::Readout;
    // ReadEepromBytes has no mode word of its own; it shares the one of a verify.
    case JobKind::Verify:
    case JobKind::ReadEepromBytes:
      break;
  }
  return RecordMode::Verify;
}

// The restore flag is asked first, because the job kind of a restore is Update and would alone
// give "update".
RecordMode ModeOf(const RunRecord& r) {
  return r.restore ? RecordMode::Restore : ModeOf(r.mode);
}

namespace {

// Serves both directions. Other is left out: ModeWord falls through to "other", and that word, not
// being found here, reads back as Other.
constexpr std::pair<RecordMode, const char*> kModeWords[] = {
    {RecordMode::Update, "update"},
    {RecordMode::Verify, "verify"},
    {RecordMode::Readout, "read-out"},
    {RecordMode::Restore, "restore"},
};
// Only ResultFromWord reads this table; ResultWord spells the same words in its own switch, so a
// new result has to go into both. Warning has no row, since it is written as "ok" and reads back
// as Ok.
constexpr std::pair<SessionResult, const char*> kResultWords[] = {
    {SessionResult::Ok, "ok"},
    {SessionResult::Failed, "failed"},
    {SessionResult::Stopped, "stopped"},
    {SessionResult::Refused, "refused"},
};

}  // namespace

std::string_view RecordPhaseWord(Phase phase) {
  return phase == Phase::ReadingEepromBytes ? "reading_unit_id" : PhaseWord(phase);
}

const char* ModeWord(RecordMode mode) {
  for (const auto& [m, word] : kModeWords) {
    if (m == mode) return word;
  }
  return "other";
}

RecordMode ModeFromWord(std::string_view word) {
  for (const auto& [m, w] : kModeWords) {
    if (word == w) return m;
  }
  return RecordMode::Other;
}

SessionResult ResultFromWord(std::string_view word) {
  for (const auto& [r, w] : kResultWords) {
    if (word == w) return r;
  }
  return SessionResult::Failed;
}

const char* ResultWord(SessionResult result) {
  switch (result) {
    case SessionResult::Ok:
    case SessionResult::Warning:
      break;
    case SessionResult::Failed:
      return "failed";
    case SessionResult::Stopped:
      return "stopped";
    case SessionResult::Refused:
      return "refused";
  }
  return "ok";
}

namespace {

// The digest of the firmware file of a role, as sent (none for a read-out's outputs).
std::string FileDigest(const RunRecord& r, const char* role) {
  if (r.mode == JobKind::Readout) return {};
  for (const FileRecord& f : r.files) {
    if (f.role == role) return f.sha256;
  }
  return {};
}

}  // namespace

std::string RecordJson(const RunRecord& r) {
  std::string json =
      "{\"record\":2,\"id\":" + JsonString(r.id) +
      ",\"tool\":" + JsonString(std::string("kelvo-flash ") + KELVO_VERSION) +
      ",\"host\":" + JsonString(HostName()) + ",\"started\":" + JsonString(UtcMillis(r.started)) +
      ",\"ended\":" + JsonString(UtcMillis(r.ended)) +
      ",\"seconds\":" + Seconds(std::chrono::duration<double>(r.ended - r.started).count());
  // The mode goes between plain quotes without JsonString, which holds as long as the fixed words
  // contain nothing to escape.
  json += std::string(",\"mode\":\"") + ModeWord(ModeOf(r)) + "\",\"eeprom\":\"" +
          (r.whole_eeprom ? "whole" : "partial") + "\"" +
          ",\"only_changed\":" + (r.only_changed ? "true" : "false");
  json += ",\"slot\":" + JsonStringOrNull(r.slot) + ",\"port\":" + JsonStringOrNull(r.port) +
          ",\"by_id\":" + JsonStringOrNull(r.by_id) +
          ",\"usb_serial\":" + JsonStringOrNull(r.usb_serial) +
          ",\"unit_id\":" + JsonStringOrNull(r.unit_id);
  json += std::string(",\"result\":\"") + ResultWord(r.result) +
          "\",\"exit\":" + std::to_string(r.exit) + ",\"phase\":" + JsonStringOrNull(r.phase) +
          ",\"reason\":" + JsonString(r.reason);
  json += ",\"files\":[";
  for (size_t i = 0; i < r.files.size(); ++i) {
    // FileJson returns a whole object; substr(1) drops its opening brace, so path and sha256 land
    // in the same object as the role: {"role":"flash","path":...}.
    json += std::string(i ? "," : "") + "{\"role\":" + JsonString(r.files[i].role) + "," +
            FileJson(r.files[i]).substr(1);
  }
  json += "],\"phases\":" + PhasesJson(r.phases, r.waiting);
  // Zero pages is a count and stays a number; only a negative value becomes null.
  json += ",\"pages_written\":" +
          (r.pages_written < 0 ? std::string("null") : std::to_string(r.pages_written));
  // The flash path alone decides whether there is a backup, so it must be set whenever the EEPROM
  // path is.
  if (r.backup_flash.path.empty()) {
    json += ",\"backup\":null";
  } else {
    json += ",\"backup\":{\"flash\":" + FileJson(r.backup_flash) +
            ",\"eeprom\":" + FileJson(r.backup_eeprom) +
            ",\"phases\":" + PhasesJson(r.backup_phases) + "}";
  }
  json += ",\"device\":{\"flash_sha256\":" + JsonStringOrNull(r.device_flash_sha256) +
          ",\"eeprom_sha256\":" + JsonStringOrNull(r.device_eeprom_sha256) + "}";
  json += ",\"unit_bytes\":[";
  for (size_t i = 0; i < r.unit_bytes.size(); ++i) {
    const UnitBytes& u = r.unit_bytes[i];
    std::string hex;
    for (const uint8_t byte : u.bytes) {
      char two[3];
      // Two digits for each byte, leading zero included, so hex is always twice as long as
      // "length" says: 0x0a and 0xff give "0aff".
      std::snprintf(two, sizeof two, "%02x", byte);
      hex += two;
    }
    json += std::string(i ? "," : "") + "{\"address\":" + std::to_string(u.address) +
            ",\"length\":" + std::to_string(u.bytes.size()) + ",\"hex\":\"" + hex + "\"}";
  }
  json += "],\"recovery\":" + JsonStringOrNull(r.recovery);
  json += std::string(",\"stop_in_flight\":") +
          (r.stop_in_flight == InFlight::Answered     ? "\"answered\""
           : r.stop_in_flight == InFlight::Unanswered ? "\"unanswered\""
                                                      : "null");
  // Starts as the JSON word null and is overwritten only by a timed reply; a median of 0 is one
  // too and gives 0.00.
  char reply[32] = "null";
  if (r.reply_ms >= 0) std::snprintf(reply, sizeof reply, "%.2f", r.reply_ms);
  json += std::string(",\"reply_ms\":") + reply;
  json += ",\"attempt\":" + (r.attempt > 0 ? std::to_string(r.attempt) : std::string("null")) +
          ",\"previous\":" + JsonStringOrNull(r.previous) +
          ",\"operator\":" + JsonStringOrNull(r.operator_name) +
          ",\"firmware\":{\"name\":" + JsonStringOrNull(r.firmware_name) +
          ",\"version\":" + JsonStringOrNull(r.firmware_version) +
          ",\"flash_sha256\":" + JsonStringOrNull(FileDigest(r, "flash")) +
          ",\"eeprom_sha256\":" + JsonStringOrNull(FileDigest(r, "eeprom")) +
          "},\"station_file\":" +
          (r.station_file.path.empty() ? std::string("null") : FileJson(r.station_file));
  // The fields keep the order they have in the record, and names are not compared, so a name given
  // twice appears twice.
  json += ",\"fields\":{";
  for (size_t i = 0; i < r.fields.size(); ++i) {
    json += std::string(i ? "," : "") + JsonString(r.fields[i].first) + ":" +
            JsonString(r.fields[i].second);
  }
  // The first brace closes "fields", the second the record itself.
  return json + "}}";
}

}  // namespace kelvo::production
