#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "link/job_runner.h"
#include "link/port.h"

namespace kelvo {

enum class ControllerEvent : int {
  Tick = 0,
  WriteDone = 1,
  ReadDone = 2,
  ConnectRequest = 3,
  GoRequest = 4
};

enum class ConnState : int {
  Idle = 0,
  ProbeInFlight = 1,
  ProbeAnswered = 2,
  AwaitingReply = 3,
  Confirming = 4,
  Connected = 5,
  JobRunning = 6,
};

inline constexpr uint8_t ProbeRequest = 'A';
inline constexpr uint8_t ProbeReply = 'B';
inline constexpr uint8_t ProbeConfirm = 'B';

// What the controller has to say in the log; the one renderer words it (jobs/job_log.h:
// ControllerText), e.g. "/dev/ttyUSB0: Connecting... " and then " OK!".
struct ControllerNote {
  enum Kind {
    Connecting,   // the port is open and the probe goes out: the connection line begins
    Connected,    // the bootloader answered: the connection line ends
    CannotOpen,   // the port did not open
    AlreadyOpen,  // Connect with the port open already
    Stopped,      // Stop closed the port
    ThreadFailed  // the job thread did not start
  };
  Kind kind;
  std::string port;  // the port's name as given, for Connecting and CannotOpen
};

// Where the controller's notes go: a window's log, a console, a test's record.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void OnNote(const ControllerNote& note) = 0;
};

// The connection controller: the probe exchange, and the start and reaping of the job thread.
// Runs on one thread (the user-interface thread); the front end calls OnTimer every 50 ms.
class Controller {
 public:
  // tx_cell and rx_cell are the one-byte cells of the probe exchange.
  Controller(Port& port, LogSink& log, JobRunner& jobs, uint8_t* tx_cell, uint8_t* rx_cell)
      : port_(port), log_(log), jobs_(jobs), tx_(tx_cell), rx_(rx_cell) {}

  void Advance(ControllerEvent event);
  // One tick: Advance(Tick), the drain of the open port, then the delivery point.
  void OnTimer();
  // Connect: opens and configures the named port, then raises ConnectRequest. False when the
  // port could not be opened (error says why) or was open already.
  bool OnConnect(const std::string& port_name, PortError* error = nullptr);
  // Stop: closes the port and returns to Idle, unless a job runs.
  void OnStop();
  void OnGo() { Advance(ControllerEvent::GoRequest); }
  // The close sequence of a close request: nothing logged, the state left as it is.
  void ClosePort();
  // Closes the port and returns to Idle, unless a job runs; nothing logged (the front end says
  // why).
  void Disconnect();

  ConnState state() const { return state_; }

 private:
  void SendByte(uint8_t byte);
  void ArmRead();
  bool ReplyArrived() const { return *rx_ == ProbeReply; }
  void StartJob();
  void ReapJob();

  Port& port_;
  LogSink& log_;
  JobRunner& jobs_;
  uint8_t* tx_;
  uint8_t* rx_;
  ConnState state_ = ConnState::Idle;
};

}  // namespace kelvo
