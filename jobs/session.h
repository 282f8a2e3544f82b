#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "jobs/jobs.h"
#include "link/controller.h"
#include "link/job_runner.h"
#include "link/serial_port.h"

namespace kelvo {

// The one session with one instrument, under both windows, the one-shot commands and every
// station slot: the port (its own serial port, or one from outside), the two buffers, the
// controller and the job thread, and the stop that ends a job at its next command. What
// differs between them is their policy (WindowSession, DeviceSession): the host that answers
// the job's request and takes its events, the log that takes the controller's notes, who says
// Connect and Go!, and what follows a job.
class Session final : private JobHost {
 public:
  // host: the jobs' front end; log: where the controller's notes go. The session's own serial
  // port, with that silence bound.
  Session(JobHost& host, LogSink& log, int silence_ms = kDefaultSilenceMs);
  // A port from outside (a test's strict fake), which must outlive the session.
  Session(JobHost& host, LogSink& log, Port& port);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Controller& controller() { return controller_; }
  Port& port() { return port_; }
  // The session's own serial port, for a front end to attach its stop to; null for a port
  // from outside.
  SerialPort* serial_port() { return own_port_.get(); }
  JobBuffers& buffers() { return *buffers_; }
  ThreadJobRunner& jobs() { return jobs_; }

  // Ends the running job at its next command boundary (the reply of a command in flight is
  // waited for first). Kept until ClearStop.
  void RequestStop() { stop_ = true; }
  // A new job may start. Called where Go! is said, before the job thread starts, so that a stop
  // asked for while that thread gets ready is never forgotten.
  void ClearStop() { stop_ = false; }
  // Ends the running job at its next command (now: at once, the port closed under it so that
  // its transfers fail) and waits until its thread has ended and been reaped, pump keeping the
  // caller's own events going (a window's messages, which the job's calls need).
  void StopJob(const std::function<void()>& pump, bool now = false);

 private:
  Session(JobHost& host, LogSink& log, std::unique_ptr<SerialPort> own, Port* outside);

  // What the job thread asks, passed to the policy's host with the session's own stop.
  JobRequest Request() override { return host_.Request(); }
  void OnEvent(const JobEvent& event) override { host_.OnEvent(event); }
  bool StopRequested() override { return stop_.load() || host_.StopRequested(); }

  JobHost& host_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<SerialPort> own_port_;
  Port& port_;
  std::unique_ptr<JobBuffers> buffers_;
  ThreadJobRunner jobs_;
  Controller controller_;
};

}  // namespace kelvo
