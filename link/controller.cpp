#include "link/controller.h"

#include <cerrno>

namespace kelvo {

// Both probe bytes share the one tx_ cell, so Advance sends the next byte only once WriteDone has
// come for the last.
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
        log_.OnNote({ControllerNote::Connected, {}});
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
    log_.OnNote({ControllerNote::ThreadFailed, {}});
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
  // The tick goes first, so a probe whose WriteDone is delivered below is repeated at the next
  // tick at the earliest.
  Advance(ControllerEvent::Tick);
  if (port_.IsOpen()) port_.Drain();
  port_.DeliverCompletions([this](Completion c) {
    Advance(c == Completion::WriteDone ? ControllerEvent::WriteDone : ControllerEvent::ReadDone);
  });
}

bool Controller::OnConnect(const std::string& port_name, PortError* error) {
  if (port_.IsOpen()) {
    log_.OnNote({ControllerNote::AlreadyOpen, {}});
    if (error) *error = PortError{EBUSY, port_name, PortStep::AlreadyOpen, "", ""};
    return false;
  }
  if (!port_.Open(port_name, error)) {
    log_.OnNote({ControllerNote::CannotOpen, port_name});
    return false;
  }
  log_.OnNote({ControllerNote::Connecting, port_name});
  Advance(ControllerEvent::ConnectRequest);
  return true;
}

void Controller::OnStop() {
  if (state_ == ConnState::JobRunning) return;
  if (port_.IsOpen()) {
    port_.Close();
    log_.OnNote({ControllerNote::Stopped, {}});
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
