#include "jobs/programmer.h"

namespace kelvo {

Programmer::Programmer(JobHost& host, LogSink& log, int silence_ms)
    : Programmer(host, log, std::make_unique<SerialPort>(silence_ms), nullptr) {}

Programmer::Programmer(JobHost& host, LogSink& log, Port& port)
    : Programmer(host, log, nullptr, &port) {}

Programmer::Programmer(JobHost& host, LogSink& log, std::unique_ptr<SerialPort> own, Port* outside)
    : host_(host),
      own_port_(std::move(own)),
      port_(outside ? *outside : *own_port_),
      buffers_(std::make_unique<JobBuffers>()),
      jobs_([this] { JobThreadProc(host_, port_, *buffers_); }),
      controller_(port_, log, jobs_, buffers_->image.data(), buffers_->readback.data()) {}

}  // namespace kelvo
