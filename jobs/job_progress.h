#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "jobs/job_host.h"
#include "jobs/job_log.h"

namespace kelvo {

// How far a whole run has got, from its job events: the phase, its position, and the time left
// for the whole run (all its phases, a backup included) at the rate seen so far.
class JobProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // wire_bytes: what the whole run moves on the line (JobWireBytes).
  explicit JobProgress(uint32_t wire_bytes = 0) : run_wire_bytes_(wire_bytes) {}

  // True when the event moved the position or began a phase.
  bool OnEvent(const JobEvent& event, Clock::time_point now = Clock::now()) {
    if (const auto* started = std::get_if<PhaseStarted>(&event)) {
      phase_ = std::string(PhaseTitle(started->phase));
      current_ = started->phase;
      // The rate is taken from the first phase on: connecting is no part of it.
      if (!begun_) start_ = now;
      begun_ = true;
      in_phase_ = true;
      position_ = 0;
      done_ = 0;
      units_ = started->units;
      wire_bytes_ = started->wire_bytes;
      return true;
    }
    if (const auto* moved = std::get_if<ProgressMoved>(&event)) {
      // Between two phases a position belongs to no phase: it stays as the phase ended.
      if (!in_phase_) return false;
      position_ = moved->position;
      done_ = moved->done;
      return true;
    }
    if (std::get_if<PhaseEnded>(&event)) {
      in_phase_ = false;
      ended_wire_bytes_ += wire_bytes_;
      wire_bytes_ = 0;
      units_ = 0;
    }
    return false;
  }

  const std::string& phase() const { return phase_; }
  // The phase begun last; none before the first.
  std::optional<Phase> current() const { return current_; }
  // The position within the phase, 0 to 100.
  int position() const { return position_; }
  // The bytes moved so far, and the rate over the run (bytes a second; 0 before any moved).
  double done() const {
    return ended_wire_bytes_ + (units_ > 0 ? double(wire_bytes_) * done_ / units_ : 0);
  }
  double rate(Clock::time_point now = Clock::now()) const {
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    return begun_ && elapsed > 0 ? done() / elapsed : 0;
  }
  // The whole run's position, 0 to 100.
  int run_position() const {
    if (run_wire_bytes_ == 0) return position_;
    return std::clamp(static_cast<int>(done() * 100 / run_wire_bytes_), 0, 100);
  }
  // Seconds left for the whole run; negative while not known.
  double seconds_left(Clock::time_point now = Clock::now()) const {
    const double r = rate(now);
    if (r <= 0) return -1;
    return std::max<double>(run_wire_bytes_ - done(), 0) / r;
  }

 private:
  uint32_t run_wire_bytes_ = 0;
  uint32_t ended_wire_bytes_ = 0;
  std::optional<Phase> current_;
  std::string phase_;
  bool begun_ = false;
  bool in_phase_ = false;
  int position_ = 0;
  uint32_t done_ = 0;
  uint32_t units_ = 0;
  uint32_t wire_bytes_ = 0;
  Clock::time_point start_;
};

}  // namespace kelvo
