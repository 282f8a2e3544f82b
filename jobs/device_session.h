#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jobs/job_host.h"
#include "jobs/session.h"

namespace kelvo {

// What one run on one port is to do: the one shape the one-shot commands and every station
// slot hand to a DeviceSession.
struct DeviceRequest {
  std::string port;  // the device's path, resolved
  JobKind kind = JobKind::Update;
  bool all_eeprom = false;
  bool only_changed = false;
  std::string flash_path;
  std::string eeprom_path;
  // An update's or a verify's two files as read and checked before the device was touched: the
  // job loads these bytes, never the path again.
  std::vector<uint8_t> flash_text;
  std::vector<uint8_t> eeprom_text;
  // A backup before an update: the device is first read into these two new files, and nothing
  // is written when that fails. Empty: no backup.
  std::string backup_flash_path;
  std::string backup_eeprom_path;
  // EEPROM bytes read after the probe, before the backup and the job, for the host to decide on
  // (SessionHost::OnReadFirst): where the unit holds its id. Empty: none.
  std::vector<EepromField> read_first;
  // Per-unit bytes of an update or a verify, over the EEPROM file's (or those that
  // OnReadFirst gives).
  std::vector<UnitBytes> unit_bytes;
  double wait_s = 0;           // how long the port may take to appear and to answer; 0: no bound
  bool wait_for_port = false;  // a port that is not there yet is waited for
  int silence_ms = kDefaultSilenceMs;
};

// Which of a session's jobs an event belongs to: the first read (the unit's id), the backup's
// read-out, or the job itself.
enum class SessionPart { ReadFirst, Backup, Job };

// What a host makes of the bytes a session read first: the unit's id for the report (also when
// it is refused), why the unit is refused (nothing is written then), or its per-unit bytes and
// the backup's two files for what follows (empty paths: the request's).
struct ReadFirstPlan {
  std::string refusal;
  std::string unit_id;
  std::vector<UnitBytes> unit_bytes;
  std::string backup_flash_path;
  std::string backup_eeprom_path;
};

// A front end of a DeviceSession. Its calls come from the thread that ticks the session, except
// OnJobEvent, which the job thread makes.
class SessionHost : public LogSink {
 public:
  virtual void OnLinkEvent(const LinkEvent& event) = 0;
  virtual void OnJobEvent(SessionPart part, const JobEvent& event) = 0;
  // Asked before every command and at every tick; true ends the session at the next boundary.
  virtual bool StopRequested() = 0;
  // The bytes of DeviceRequest::read_first, one event a range in its order, before the backup
  // and the job: what follows, or why the unit is refused. A host that asks for a first read
  // must decide on it.
  virtual ReadFirstPlan OnReadFirst(const std::vector<EepromBytesRead>& read) {
    (void)read;
    return {"nothing decides on the bytes read first", {}, {}, {}, {}};
  }
};

// One phase as it ended.
struct PhaseRecord {
  Phase phase = Phase::Resetting;
  PhaseOutcome outcome = PhaseOutcome::Ok;
  HexResult file_result = HexResult::Ok;
  double seconds = 0;
};

// Refused: the unit was not one to write (no unit id, another than scanned, bytes that do not
// fit); nothing was written.
enum class SessionResult { Ok, Warning, Failed, Stopped, Refused };

// What a session leaves for its record.
struct SessionReport {
  SessionResult result = SessionResult::Failed;
  // The phases of the backup and of the job, in the order they ended.
  std::vector<PhaseRecord> backup_phases;
  std::vector<PhaseRecord> phases;
  // Why it failed, in words a person acts on, in order; empty when it did not fail.
  std::vector<std::string> reasons;
  // The phase the run ended in that did not end Ok, or the last phase; "connecting" is
  // reported by connected == false.
  bool connected = false;
  bool opened = false;  // the port opened (the bootloader may not have answered)
  // How much later than the line's own time the reads' replies came, the median, in ms; negative
  // when no reply was timed.
  double reply_ms = -1;
  // The wait for the bootloader, from the session's start until it answered: how it ended
  // (Ok once it answered; Failed or Stopped when the session ended first) and how long it took.
  PhaseOutcome waiting = PhaseOutcome::Failed;
  double waiting_seconds = 0;
  bool began_writing = false;  // an update sent its first page: the unit is no longer as it was
  InFlight stop_in_flight = InFlight::None;  // a stop's last command: answered or not
  int pages_written = -1;                    // flash pages an update wrote; -1 when none were
  // The SHA-256 of the files a read-out (or the backup) saved, by memory; empty when not saved.
  std::array<std::string, 2> saved_sha256;
  std::array<std::string, 2> backup_sha256;
  // The device as read back and compared: the whole flash, and the EEPROM bytes verified (the
  // fields an update writes, or the whole EEPROM). Empty when that phase did not end Ok.
  std::vector<uint8_t> device_flash;
  std::vector<uint8_t> device_eeprom;
  // The unit id read from the unit (empty when none was read), and the per-unit bytes as sent.
  std::string unit_id;
  std::vector<UnitBytes> unit_bytes;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
};

// The one-shot commands' and the station slots' policy over a Session: one run on one port
// (wait for the port, connect and probe until the bootloader answers, read the unit's id, back
// the device up when asked, run the job, close the port). Ticked every 50 ms by its front end,
// beside any number of other sessions; it never blocks.
class DeviceSession final : private JobHost {
 public:
  // On its own serial port.
  DeviceSession(DeviceRequest request, SessionHost& host);
  // On a port from outside (a test's strict fake), which must outlive the session.
  DeviceSession(DeviceRequest request, SessionHost& host, Port& port);
  ~DeviceSession() override;
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // One tick; true once the session has ended (the port is then closed).
  bool Tick();
  // The session's own serial port, for a front end to attach its stop to; null for a port from
  // outside.
  SerialPort* serial_port() { return session_->serial_port(); }

  const DeviceRequest& request() const { return request_; }
  const SessionReport& report() const { return report_; }
  bool ended() const { return state_ == State::Done; }

 private:
  enum class State { WaitingForPort, Connecting, Probing, Running, Done };

  JobRequest Request() override;
  void OnEvent(const JobEvent& event) override;
  bool StopRequested() override { return host_.StopRequested(); }

  bool StartJob();
  // The link is up and the unit id known: the backup or the job follows.
  bool StartWork();
  bool Refuse(const std::string& why);
  bool End(SessionResult result);
  void Link(LinkStep step, double wait_s = 0);
  bool WaitRanOut(std::chrono::steady_clock::time_point since) const;
  void Begin();

  DeviceRequest request_;
  SessionHost& host_;
  std::unique_ptr<Session> session_;
  State state_ = State::Connecting;
  SessionPart part_ = SessionPart::Job;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point probe_start_;
  std::chrono::steady_clock::time_point phase_start_;
  bool hinted_ = false;
  // Written by the job thread, read after it has been reaped.
  bool failed_ = false;
  bool warned_ = false;
  std::vector<EepromBytesRead> read_first_;  // the first read's bytes, as the job sent them
  SessionReport report_;
};

}  // namespace kelvo
