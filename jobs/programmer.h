#pragma once

#include <memory>

#include "jobs/jobs.h"
#include "link/controller.h"
#include "link/job_runner.h"
#include "link/serial_port.h"

namespace kelvo {

// Everything one front end drives: the port, the two buffers, the controller and the job thread
// that runs JobThreadProc against the given host.
class Programmer {
 public:
  // host: the jobs' front end; log: where the controller's texts go. The programmer's own serial
  // port, with that silence bound.
  Programmer(JobHost& host, LogSink& log, int silence_ms = kDefaultSilenceMs);
  // A port from outside (a test's strict fake), which must outlive the programmer.
  Programmer(JobHost& host, LogSink& log, Port& port);

  Controller& controller() { return controller_; }
  Port& port() { return port_; }
  // The programmer's own serial port, for a front end to attach its stop to; null for a port
  // from outside.
  SerialPort* serial_port() { return own_port_.get(); }
  JobBuffers& buffers() { return *buffers_; }
  ThreadJobRunner& jobs() { return jobs_; }

 private:
  Programmer(JobHost& host, LogSink& log, std::unique_ptr<SerialPort> own, Port* outside);

  JobHost& host_;
  std::unique_ptr<SerialPort> own_port_;
  Port& port_;
  std::unique_ptr<JobBuffers> buffers_;
  ThreadJobRunner jobs_;
  Controller controller_;
};

}  // namespace kelvo
