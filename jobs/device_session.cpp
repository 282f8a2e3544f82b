#include "jobs/device_session.h"

#include <algorithm>

#include "base/sha256.h"
#include "hex/hex_file.h"
#include "jobs/job_log.h"
#include "jobs/job_steps.h"
#include "jobs/jobs.h"
#include "link/port_list.h"

namespace kelvo {

namespace {

using Clock = std::chrono::steady_clock;

// After this long without an answer, a person at the bench may not have switched the unit on.
constexpr auto kHintAfter = std::chrono::seconds(5);

}  // namespace

DeviceSession::DeviceSession(DeviceRequest request, SessionHost& host)
    : request_(std::move(request)),
      host_(host),
      session_(std::make_unique<Session>(static_cast<JobHost&>(*this), host, request_.silence_ms)),
      start_(Clock::now()) {
  Begin();
}

DeviceSession::DeviceSession(DeviceRequest request, SessionHost& host, Port& port)
    : request_(std::move(request)),
      host_(host),
      session_(std::make_unique<Session>(static_cast<JobHost&>(*this), host, port)),
      start_(Clock::now()) {
  Begin();
}

void DeviceSession::Begin() {
  session_->buffers().reply_excess_ms.clear();
  report_.started = std::chrono::system_clock::now();
  if (request_.wait_for_port && !PortPresent(request_.port)) {
    state_ = State::WaitingForPort;
    Link(LinkStep::WaitingForPort);
  }
}

DeviceSession::~DeviceSession() {
  // The job thread is reaped before the port and the buffers it uses go.
  if (state_ != State::Done) session_->controller().ClosePort();
}

void DeviceSession::Link(LinkStep step, double wait_s) {
  LinkEvent event;
  event.step = step;
  event.port = request_.port;
  event.wait_s = wait_s;
  host_.OnLinkEvent(event);
}

// A wait_s of 0 or less means no limit.
bool DeviceSession::WaitRanOut(Clock::time_point since) const {
  return request_.wait_s > 0 &&
         Clock::now() - since > std::chrono::duration<double>(request_.wait_s);
}

bool DeviceSession::Tick() {
  Controller& c = session_->controller();
  switch (state_) {
    case State::WaitingForPort:
      if (host_.StopRequested()) {
        Link(LinkStep::Stopped);
        return End(SessionResult::Stopped);
      }
      if (PortPresent(request_.port) || WaitRanOut(start_)) state_ = State::Connecting;
      return false;
    case State::Connecting: {
      LinkEvent failed;
      if (!c.OnConnect(request_.port, &failed.error)) {
        failed.step = LinkStep::OpenFailed;
        failed.port = request_.port;
        host_.OnLinkEvent(failed);
        report_.reasons.push_back(LinkText(failed));
        return End(SessionResult::Failed);
      }
      report_.opened = true;
      state_ = State::Probing;
      probe_start_ = Clock::now();
      return false;
    }
    case State::Probing:
      c.OnTimer();
      if (c.state() == ConnState::Connected) {
        report_.connected = true;
        report_.waiting = PhaseOutcome::Ok;
        report_.waiting_seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        Link(LinkStep::Connected);
        if (request_.read_first.empty()) return StartWork();
        part_ = SessionPart::ReadFirst;
        return StartJob();
      }
      if (host_.StopRequested()) {
        c.OnStop();
        Link(LinkStep::Stopped);
        return End(SessionResult::Stopped);
      }
      if (session_->port().HungUp()) {
        c.OnStop();
        Link(LinkStep::Disconnected);
        report_.reasons.push_back(LinkText({LinkStep::Disconnected, request_.port, {}, 0}));
        return End(SessionResult::Failed);
      }
      if (WaitRanOut(probe_start_)) {
        // Nobody stopped it: the device did not answer.
        c.Disconnect();
        Link(LinkStep::NoAnswer, request_.wait_s);
        report_.reasons.push_back(
            LinkText({LinkStep::NoAnswer, request_.port, {}, request_.wait_s}));
        return End(SessionResult::Failed);
      }
      if (!hinted_ && Clock::now() - probe_start_ > kHintAfter) {
        hinted_ = true;
        Link(LinkStep::StillConnecting);
      }
      return false;
    case State::Running:
      // The job ends by itself; a stop ends it at the next command (or wakes the transfer it
      // waits in), and the ticks go on until the ended thread is reaped.
      c.OnTimer();
      if (c.state() == ConnState::JobRunning) return false;
      if (host_.StopRequested()) {
        c.OnStop();  // "Stopped!" ends the open step's line
        return End(SessionResult::Stopped);
      }
      if (part_ == SessionPart::ReadFirst && !failed_) {
        ReadFirstPlan plan = host_.OnReadFirst(read_first_);
        report_.unit_id = std::move(plan.unit_id);
        if (!plan.refusal.empty()) return Refuse(plan.refusal);
        request_.unit_bytes = std::move(plan.unit_bytes);
        if (!request_.backup_flash_path.empty() && !plan.backup_flash_path.empty()) {
          request_.backup_flash_path = std::move(plan.backup_flash_path);
          request_.backup_eeprom_path = std::move(plan.backup_eeprom_path);
        }
        return StartWork();
      }
      if (part_ == SessionPart::Backup && !failed_) {
        // The backup is saved: the job itself follows over the same link.
        part_ = SessionPart::Job;
        return StartJob();
      }
      c.ClosePort();
      if (failed_) {
        if (part_ == SessionPart::Backup) {
          report_.reasons.push_back("the backup failed: nothing was written to the device");
        }
        return End(SessionResult::Failed);
      }
      return End(warned_ ? SessionResult::Warning : SessionResult::Ok);
    case State::Done:
      return true;
  }
  return true;
}

bool DeviceSession::StartJob() {
  Controller& c = session_->controller();
  c.OnGo();
  if (c.state() != ConnState::JobRunning) {
    c.ClosePort();
    Link(LinkStep::ThreadFailed);
    report_.reasons.push_back(LinkText({LinkStep::ThreadFailed, request_.port, {}, 0}));
    return End(SessionResult::Failed);
  }
  state_ = State::Running;
  return false;
}

bool DeviceSession::StartWork() {
  if (request_.kind != JobKind::Readout) report_.unit_bytes = request_.unit_bytes;
  part_ = request_.backup_flash_path.empty() ? SessionPart::Job : SessionPart::Backup;
  return StartJob();
}

bool DeviceSession::Refuse(const std::string& why) {
  session_->controller().ClosePort();
  report_.reasons.push_back(why + ": nothing was written");
  return End(SessionResult::Refused);
}

bool DeviceSession::End(SessionResult result) {
  report_.result = result;
  // The job thread has ended (or never ran): its timings are the session's to read.
  std::vector<float>& excess = session_->buffers().reply_excess_ms;
  if (!excess.empty()) {
    std::nth_element(excess.begin(), excess.begin() + excess.size() / 2, excess.end());
    report_.reply_ms = excess[excess.size() / 2];
  }
  if (!report_.connected) {
    report_.waiting =
        result == SessionResult::Stopped ? PhaseOutcome::Stopped : PhaseOutcome::Failed;
    report_.waiting_seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  }
  report_.ended = std::chrono::system_clock::now();
  state_ = State::Done;
  return true;
}

JobRequest DeviceSession::Request() {
  JobRequest r;
  if (part_ == SessionPart::ReadFirst) {
    r.kind = JobKind::ReadEepromBytes;
    r.eeprom_ranges = request_.read_first;
    return r;
  }
  const bool backup = part_ == SessionPart::Backup;
  r.kind = backup ? JobKind::Readout : request_.kind;
  const bool all = request_.all_eeprom;
  r.all_eeprom = [all] { return all; };
  r.only_changed_pages = request_.only_changed;
  std::string flash = backup ? request_.backup_flash_path : request_.flash_path;
  std::string eeprom = backup ? request_.backup_eeprom_path : request_.eeprom_path;
  r.flash.path = [flash] { return flash; };
  r.eeprom.path = [eeprom] { return eeprom; };
  r.new_files = backup;
  if (r.kind != JobKind::Readout) {
    r.flash.checked_text = request_.flash_text;
    r.eeprom.checked_text = request_.eeprom_text;
    r.unit_bytes = report_.unit_bytes;
  }
  return r;
}

// On the job thread, which owns the buffers until it ends.
void DeviceSession::OnEvent(const JobEvent& event) {
  const bool backup = part_ == SessionPart::Backup;
  if (const auto* started = std::get_if<PhaseStarted>(&event)) {
    phase_start_ = Clock::now();
    if (started->phase == Phase::WritingFlash || started->phase == Phase::WritingEeprom) {
      report_.began_writing = true;
    }
  } else if (const auto* ended = std::get_if<PhaseEnded>(&event)) {
    if (ended->outcome == PhaseOutcome::Failed || ended->outcome == PhaseOutcome::NoData ||
        ended->outcome == PhaseOutcome::Stopped) {
      failed_ = true;
    }
    if (ended->outcome == PhaseOutcome::Warning) warned_ = true;
    if (ended->outcome == PhaseOutcome::Stopped) report_.stop_in_flight = ended->in_flight;
    (backup ? report_.backup_phases : report_.phases)
        .push_back({ended->phase, ended->outcome, ended->file_result,
                    std::chrono::duration<double>(Clock::now() - phase_start_).count()});
    const auto& readback = session_->buffers().readback;
    if (!backup && ended->outcome == PhaseOutcome::Ok) {
      if (ended->phase == Phase::VerifyingFlash || ended->phase == Phase::ReadingFlash) {
        report_.device_flash.assign(readback.begin(), readback.begin() + FlashSize);
      } else if (ended->phase == Phase::ReadingEeprom ||
                 (ended->phase == Phase::VerifyingEeprom && request_.all_eeprom)) {
        report_.device_eeprom.assign(readback.begin(), readback.begin() + EepromSize);
      } else if (ended->phase == Phase::VerifyingEeprom) {
        report_.device_eeprom.clear();
        for (const EepromField& f : EepromCommands(false, report_.unit_bytes)) {
          report_.device_eeprom.insert(report_.device_eeprom.end(), readback.begin() + f.address,
                                       readback.begin() + f.address + f.length);
        }
      }
    }
  } else if (const auto* failed = std::get_if<JobFailed>(&event)) {
    failed_ = true;
    report_.reasons.push_back(std::string(PhaseTitle(failed->phase)) + ": " +
                              FailureReason(*failed));
  } else if (const auto* written = std::get_if<FlashWritten>(&event)) {
    report_.pages_written = static_cast<int>(written->pages);
  } else if (const auto* saved = std::get_if<FileSaved>(&event)) {
    (backup ? report_.backup_sha256
            : report_.saved_sha256)[saved->memory == Memory::Flash ? 0 : 1] =
        Sha256Hex(saved->text);
  } else if (const auto* read = std::get_if<EepromBytesRead>(&event)) {
    read_first_.push_back(*read);
  }
  host_.OnJobEvent(part_, event);
}

}  // namespace kelvo
