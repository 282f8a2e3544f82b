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
  // host: the jobs' front end; log: where the controller's texts go.
  Programmer(JobHost& host, LogSink& log, int silence_ms = kDefaultSilenceMs);

  Controller& controller() { return controller_; }
  SerialPort& port() { return port_; }
  JobBuffers& buffers() { return *buffers_; }
  ThreadJobRunner& jobs() { return jobs_; }

 private:
  JobHost& host_;
  SerialPort port_;
  std::unique_ptr<JobBuffers> buffers_;
  ThreadJobRunner jobs_;
  Controller controller_;
};

}  // namespace kelvo
