#include "jobs/jobs.h"

namespace kelvo {

unsigned JobThreadProc(JobHost& host, Port& port, JobBuffers& buffers) {
  // Late bytes of an earlier failed job must never be taken as this job's replies.
  port.DiscardInput();
  const JobRequest request = host.Request();
  switch (request.kind) {
    case JobKind::Update:
      RunUpdateJob(host, request, port, buffers);
      break;
    case JobKind::Verify:
      RunVerifyJob(host, request, port, buffers);
      break;
    case JobKind::Readout:
      RunReadoutJob(host, request, port, buffers);
      break;
    case JobKind::ReadEepromBytes:
      RunEepromBytesJob(host, request, port, buffers);
      break;
  }
  return 0;
}

}  // namespace kelvo
