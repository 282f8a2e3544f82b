/*
 * Wires the port, buffers, job thread and controller together; the buffers must exist before the
 * controller takes pointers into them.
 */
#include "jobs/programmer.h"

namespace kelvo {

Programmer::Programmer(JobHost& host, LogSink& log, int silence_ms)
    : host_(host),
      port_(silence_ms),
      buffers_(std::make_unique<JobBuffers>()),
      jobs_([this] { JobThreadProc(host_, port_, *buffers_); }),
      controller_(port_, log, jobs_, buffers_->image.data(), buffers_->readback.data()) {}

}  // namespace kelvo
