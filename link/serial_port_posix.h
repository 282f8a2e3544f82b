#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "link/low_latency.h"
#include "link/port.h"
#include "link/port_records.h"

namespace kelvo {

// A serial device on Linux (POSIX termios).
class SerialPort final : public Port {
 public:
  explicit SerialPort(int silence_ms = kDefaultSilenceMs) : silence_ms_(silence_ms) {}
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  bool Open(const std::string& path, PortError* error) override;
  bool IsOpen() const override { return open_.load(); }
  void Close() override;

  bool WriteByteAsync(const uint8_t* cell) override;
  bool ReadByteAsync(uint8_t* cell) override;
  void DeliverCompletions(const std::function<void(Completion)>& done) override;
  void Drain() override;

  bool Write(const uint8_t* data, size_t n) override;
  bool Read(uint8_t* data, size_t n) override;
  void DiscardInput() override;

  TransferFailure LastFailure() const override { return failure_.Last(); }
  bool HungUp() const override { return failure_.HungUp(); }

  void set_silence_ms(int ms) { silence_ms_ = ms; }
  int silence_ms() const { return silence_ms_; }
  // A descriptor that becomes readable when the front end wants to stop (a signal's eventfd):
  // every blocking wait of the job thread then ends at once. -1 for none.
  void set_interrupt_fd(int fd) { interrupt_fd_ = fd; }

 private:
  struct Pending {
    bool active = false;
    bool ended = false;
    const uint8_t* out = nullptr;
    uint8_t* in = nullptr;
  };
  // Guards the descriptor's life: the job thread may be inside a transfer when the window closes
  // the port, so the descriptor is released by whichever side leaves last.
  bool Acquire(int* fd, int* wake);
  void Release(int fd);
  void ReleaseDescriptors(int fd, int wake);
  void TryMove();
  bool Transfer(uint8_t* data, size_t n, bool writing);
  // Waits for fd to be ready for events, for the wake or the interrupt descriptor, or for ms.
  // Returns the failure that ended the wait, or None when fd is ready.
  TransferError Wait(int fd, int wake, short events, int ms);
  bool Fail(TransferError kind, int error_number = 0);

  int silence_ms_;
  int interrupt_fd_ = -1;
  FailureRecord failure_;
  std::atomic<bool> open_{false};
  std::mutex mutex_;
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd: wakes a blocking transfer when the port is closed
  int users_ = 0;
  int retired_fd_ = -1;  // closed by the window while a transfer still used it
  int retired_wake_ = -1;
  termios saved_{};
  bool have_saved_ = false;
  int saved_modem_ = 0;
  bool have_modem_ = false;
  bool set_exclusive_ = false;  // this port set TIOCEXCL, and clears it at close
  LowLatency low_latency_;

  // One-byte transfers: user-interface thread only.
  Pending write_;
  Pending read_;
  EndedTransfers ended_;
};

}  // namespace kelvo
