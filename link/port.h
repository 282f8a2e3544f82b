#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvo {

// How long a blocking transfer may see no progress before it fails. A flash page erase and
// write takes a few milliseconds and a USB adapter adds tens; two seconds is generous.
inline constexpr int kDefaultSilenceMs = 2000;

// The step of opening a port that failed.
enum class PortStep {
  Open,         // the device itself, or a second Open while one is open
  Lock,         // the exclusive-use lock
  Settings,     // reading or applying the line settings
  AlreadyOpen,  // Connect while the port is open
};

// Why a port could not be opened, kept for front ends that can say more than the window does.
struct PortError {
  int error_number = 0;  // errno of the step that failed
  std::string path;
  PortStep step = PortStep::Open;
  std::string holder;       // another program that has the device open: "cat, PID 4242"
  std::string system_text;  // the system's own words, where they say more than the errno value
};

// "no such device", "permission denied (…)", "held by another program", ...
std::string DescribePortError(const PortError& error);
// What a person does about a port that refuses them, in this system's terms (one file per
// system defines it).
extern const char* const kPortAccessHint;

// Why the last blocking transfer failed.
enum class TransferError {
  None,
  Silent,       // no progress within the silence bound
  HungUp,       // the device went away: an adapter unplugged, the other side closed
  Closed,       // the port was closed under the transfer
  Interrupted,  // a stop was requested
  System,       // any other error of the system; error_number says which
};
struct TransferFailure {
  TransferError kind = TransferError::None;
  int error_number = 0;
  int silence_ms = 0;       // the bound that expired, for Silent
  std::string system_text;  // the system's own words, where they say more than the errno value
};
// "no reply within 2000 ms", "device disconnected", ...
std::string DescribeTransferFailure(const TransferFailure& failure);

// Which one-byte transfer has ended.
enum class Completion { WriteDone, ReadDone };

// The one serial port the programmer talks through. One-byte transfers serve the connection
// controller on the user-interface thread; blocking transfers serve the job thread.
class Port {
 public:
  virtual ~Port() = default;

  // Opens the device exclusively, saves its settings, applies 115200 8N1 raw and purges both
  // queues.
  virtual bool Open(const std::string& path, PortError* error) = 0;
  virtual bool IsOpen() const = 0;
  // Cancels pending one-byte transfers, puts the saved settings back and closes.
  virtual void Close() = 0;

  // Starts a one-byte write of *cell / a one-byte read into *cell. The end is reported only by
  // DeliverCompletions. False when the transfer could not be started (then nothing is reported).
  virtual bool WriteByteAsync(const uint8_t* cell) = 0;
  virtual bool ReadByteAsync(uint8_t* cell) = 0;
  // The delivery point: waits at most 1 ms, moves what can move, then reports the transfers that
  // have ended, one at a time, in the order in which they ended.
  virtual void DeliverCompletions(const std::function<void(Completion)>& done) = 0;
  // Waits until written bytes have left the host (bounded).
  virtual void Drain() = 0;

  // Blocking transfers for the job thread. False when the transfer failed or the device stayed
  // silent longer than the silence bound.
  virtual bool Write(const uint8_t* data, size_t n) = 0;
  virtual bool Read(uint8_t* data, size_t n) = 0;
  // Discards whatever waits in the input queue and what still arrives until the line has been
  // quiet for a short while, so a late reply to an earlier command is never taken as an answer.
  virtual void DiscardInput() = 0;
  // After a stop woke a blocking transfer: waits, heeding no stop, for the device's answer to the
  // command already sent (the rest of its reply) until the line is quiet again, at most bound_ms
  // in all, so that the port's settings are put back only once that command has ended. True
  // when the device answered meanwhile.
  virtual bool SettleAfterStop(int bound_ms) = 0;

  // Why the last blocking transfer failed.
  virtual TransferFailure LastFailure() const { return {}; }
  // Whether the device has gone away since the port was opened.
  virtual bool HungUp() const { return false; }
};

}  // namespace kelvo
