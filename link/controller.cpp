#include "link/controller.h"

#include <cerrno>

#include "base/printable.h"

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
    case ConnState::Idle:
      if (event == ControllerEvent::ConnectRequest) {
        SendByte(ProbeRequest);
        ArmRead();
        state_ = ConnState::ProbeInFlight;
      }
      break;
    case ConnState::ProbeInFlight:
      if (event == ControllerEvent::WriteDone) {
        state_ = ConnState::AwaitingReply;
      } else if (event == ControllerEvent::ReadDone) {
        if (ReplyArrived()) {
          state_ = ConnState::ProbeAnswered;
        } else {
          ArmRead();
        }
      }
      break;
    case ConnState::ProbeAnswered:
      if (event == ControllerEvent::WriteDone) {
        SendByte(ProbeConfirm);
        state_ = ConnState::Confirming;
      }
      break;
    case ConnState::AwaitingReply:
      if (event == ControllerEvent::Tick) {
        SendByte(ProbeRequest);
        state_ = ConnState::ProbeInFlight;
      } else if (event == ControllerEvent::ReadDone) {
        if (ReplyArrived()) {
          SendByte(ProbeConfirm);
          state_ = ConnState::Confirming;
        } else {
          ArmRead();
        }
      }
      break;
    case ConnState::Confirming:
      if (event == ControllerEvent::WriteDone) {
        log_.AppendLog(" OK!\r\n");
        state_ = ConnState::Connected;
      }
      break;
    case ConnState::Connected:
      if (event == ControllerEvent::GoRequest) StartJob();
      break;
    case ConnState::JobRunning:
      if (event == ControllerEvent::Tick) ReapJob();
      break;
  }
}

void Controller::StartJob() {
  state_ = ConnState::JobRunning;
  if (!jobs_.Start()) {
    log_.AppendLog("Can't start the job thread!\r\n");
    state_ = ConnState::Connected;
  }
}

void Controller::ReapJob() {
  if (!jobs_.HasEnded()) return;
  // A close request answered No closes the port under a running job: the link is then gone,
  // and Connect must start a new probe exchange.
  state_ = port_.IsOpen() ? ConnState::Connected : ConnState::Idle;
  jobs_.Reap();
}

void Controller::OnTimer() {
  Advance(ControllerEvent::Tick);
  if (port_.IsOpen()) port_.Drain();
  port_.DeliverCompletions([this](Completion c) {
    Advance(c == Completion::WriteDone ? ControllerEvent::WriteDone : ControllerEvent::ReadDone);
  });
}

bool Controller::OnConnect(const std::string& port_name, PortError* error) {
  if (port_.IsOpen()) {
    log_.AppendLog("Port already opened!\r\n");
    if (error) *error = PortError{EBUSY, port_name, PortStep::AlreadyOpen, "", ""};
    return false;
  }
  // A name from outside (a link's, a typed one) reaches a terminal: its control characters are
  // escaped.
  const std::string shown = Printable(port_name);
  if (!port_.Open(port_name, error)) {
    log_.AppendLog(shown);
    log_.AppendLog(": Can't open specified port!\r\n");
    return false;
  }
  log_.AppendLog(shown);
  log_.AppendLog(": Connecting... ");
  Advance(ControllerEvent::ConnectRequest);
  return true;
}

void Controller::OnStop() {
  if (state_ == ConnState::JobRunning) return;
  if (port_.IsOpen()) {
    port_.Close();
    log_.AppendLog("Stopped!\r\n");
  }
  state_ = ConnState::Idle;
}

void Controller::ClosePort() {
  if (port_.IsOpen()) port_.Close();
}

void Controller::Disconnect() {
  if (state_ == ConnState::JobRunning) return;
  ClosePort();
  state_ = ConnState::Idle;
}

}  // namespace kelvo
