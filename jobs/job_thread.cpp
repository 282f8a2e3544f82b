#include "jobs/jobs.h"

namespace kelvo {

unsigned JobThreadProc(JobHost& host, Port& port, JobBuffers& buffers) {
  // Late bytes of an earlier failed job must never be taken as this job's replies.
  port.DiscardInput();
  if (host.VerifyOnly()) {
    RunVerifyJob(host, port, buffers);
  } else if (host.WriteToMcu()) {
    RunUpdateJob(host, port, buffers);
  } else {
    RunReadoutJob(host, port, buffers);
  }
  return 0;
}

}  // namespace kelvo
