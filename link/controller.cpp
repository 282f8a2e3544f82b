#include "link/controller.h"

#include <cerrno>

namespace kelvo {

void Controller::SendByte(uint8_t byte) {
  *tx_ = byte;
  port_.WriteByteAsync(tx_);
}

void Controller::ArmRead() {
  port_.ReadByteAsync(rx_);
}

void Controller::Advance(ControllerEvent event) {
  switch (state_) {
    case Idle:
      if (event == ConnectRequest) {
        SendByte(ProbeRequest);
        ArmRead();
        state_ = ProbeInFlight;
      }
      break;
    case ProbeInFlight:
      if (event == WriteDone) {
        state_ = AwaitingReply;
      } else if (event == ReadDone) {
        if (ReplyArrived()) {
          state_ = ProbeAnswered;
        } else {
          ArmRead();
        }
      }
      break;
    case ProbeAnswered:
      if (event == WriteDone) {
        SendByte(ProbeConfirm);
        state_ = Confirming;
      }
      break;
    case AwaitingReply:
      if (event == Tick) {
        SendByte(ProbeRequest);
        state_ = ProbeInFlight;
      } else if (event == ReadDone) {
        if (ReplyArrived()) {
          SendByte(ProbeConfirm);
          state_ = Confirming;
        } else {
          ArmRead();
        }
      }
      break;
    case Confirming:
      if (event == WriteDone) {
        log_.AppendLog(" OK!\r\n");
        state_ = Connected;
      }
      break;
    case Connected:
      if (event == GoRequest) StartJob();
      break;
    case JobRunning:
      if (event == Tick) ReapJob();
      break;
  }
}

void Controller::StartJob() {
  state_ = JobRunning;
  if (!jobs_.Start()) {
    log_.AppendLog("Can't start the job thread!\r\n");
    state_ = Connected;
  }
}

void Controller::ReapJob() {
  if (!jobs_.HasEnded()) return;
  // A close request answered No closes the port under a running job: the link is then gone,
  // and Connect must start a new probe exchange.
  state_ = port_.IsOpen() ? Connected : Idle;
  jobs_.Reap();
}

void Controller::OnTimer() {
  Advance(Tick);
  if (port_.IsOpen()) port_.Drain();
  port_.DeliverCompletions(
      [this](Completion c) { Advance(c == Completion::WriteDone ? WriteDone : ReadDone); });
}

bool Controller::OnConnect(const std::string& port_name, PortError* error) {
  if (port_.IsOpen()) {
    log_.AppendLog("Port already opened!\r\n");
    if (error) *error = PortError{EBUSY, port_name, "already open", ""};
    return false;
  }
  if (!port_.Open(port_name, error)) {
    log_.AppendLog(port_name);
    log_.AppendLog(": Can't open specified port!\r\n");
    return false;
  }
  log_.AppendLog(port_name);
  log_.AppendLog(": Connecting... ");
  Advance(ConnectRequest);
  return true;
}

void Controller::OnStop() {
  if (state_ == JobRunning) return;
  if (port_.IsOpen()) {
    port_.Close();
    log_.AppendLog("Stopped!\r\n");
  }
  state_ = Idle;
}

void Controller::ClosePort() {
  if (port_.IsOpen()) port_.Close();
}

void Controller::ResumeAfterClosedPort() {
  if (state_ != JobRunning) state_ = Idle;
}

}  // namespace kelvo
