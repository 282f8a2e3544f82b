#include "jobs/session.h"

namespace kelvo {

Session::Session(JobHost& host, LogSink& log, int silence_ms)
    : Session(host, log, std::make_unique<SerialPort>(silence_ms), nullptr) {}

Session::Session(JobHost& host, LogSink& log, Port& port) : Session(host, log, nullptr, &port) {}

Session::Session(JobHost& host, LogSink& log, std::unique_ptr<SerialPort> own, Port* outside)
    : host_(host),
      own_port_(std::move(own)),
      port_(outside ? *outside : *own_port_),
      buffers_(std::make_unique<JobBuffers>()),
      jobs_([this] { JobThreadProc(*this, port_, *buffers_); }),
      controller_(port_, log, jobs_, buffers_->image.data(), buffers_->readback.data()) {}

void Session::StopJob(const std::function<void()>& pump, bool now) {
  if (!jobs_.Active()) return;
  stop_ = true;
  if (now) controller_.ClosePort();
  while (jobs_.Active() && !jobs_.HasEnded()) pump();
  if (controller_.state() == ConnState::JobRunning) controller_.Advance(ControllerEvent::Tick);
}

}  // namespace kelvo
