#pragma once

// SerialPort's private part: the state both systems keep, then each system's own. Its functions
// are defined in serial_port_posix.cpp and serial_port_win32.cpp; serial_port.cpp forwards to
// them and keeps what the two share.
#ifdef _WIN32
#include <windows.h>

#include <memory>
#include <vector>

#include "link/line_state_win32.h"
#else
#include <termios.h>

#include "link/low_latency.h"
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "link/port.h"
#include "link/port_records.h"
#include "link/serial_port.h"

namespace kelvo {

class SerialPortPrivate {
 public:
  explicit SerialPortPrivate(int silence_ms);
  ~SerialPortPrivate();

  // Opens and sets up the device and keeps its handle; SerialPort has checked that none is open
  // and marks the port open on success.
  bool Open(const std::string& path, PortError* error);
  // Closes an open port: cancels the one-byte transfers, wakes a blocking one, puts the saved
  // settings back.
  void Close();
  bool WriteByteAsync(const uint8_t* cell);
  bool ReadByteAsync(uint8_t* cell);
  void DeliverCompletions(const std::function<void(Completion)>& done);
  void Drain();
  bool Write(const uint8_t* data, size_t n);
  bool Read(uint8_t* data, size_t n);
  void DiscardInput();

  int silence_ms_;
  SerialPort::Interrupt interrupt_ = SerialPort::kNoInterrupt;
  // False while the reply of a command in flight is awaited after a stop: the interrupt, still
  // signalled, must not end that wait at once.
  std::atomic<bool> heed_interrupt_{true};
  FailureRecord failure_;
  std::atomic<bool> open_{false};
  // Guards the handle's life: the job thread may be inside a transfer when the window closes
  // the port, so the handle is released by whichever side leaves last.
  std::mutex mutex_;
  int users_ = 0;
  // One-byte transfers that have ended: user-interface thread only.
  EndedTransfers ended_;

#ifdef _WIN32
  // One one-byte transfer: its OVERLAPPED first, so a completion routine finds the record.
  struct OneByte {
    OVERLAPPED overlapped{};
    SerialPortPrivate* port = nullptr;
    Completion what = Completion::WriteDone;
    unsigned generation = 0;
    bool pending = false;                  // issued, and its completion routine has not run yet
    bool in_flight = false;                // issued, and its end not yet delivered
    HANDLE handle = INVALID_HANDLE_VALUE;  // the port it was issued on
    void* cell = nullptr;
    bool writing = false;
  };
  // Issues the record's transfer; false when it could not be started.
  static bool Issue(OneByte& record);
  static VOID CALLBACK OnOneByteDone(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);
  bool StartOneByte(OneByte& record, void* cell, bool writing);

  bool Acquire(HANDLE* handle);
  void Release();
  // A blocking transfer that may stay silent for silence_ms.
  bool Transfer(uint8_t* data, size_t n, bool writing, int silence_ms);
  bool Fail(TransferError kind, DWORD error = 0);
  // Cancels an overlapped transfer and waits (bounded) for its end; false when it did not end,
  // and the OVERLAPPED must then be kept, never freed.
  static bool CancelAndWait(HANDLE h, OVERLAPPED* ov);

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE wake_ = nullptr;  // set by Close: wakes a blocking transfer
  // Handles the window closed while a transfer still used them; closed by the last user.
  std::vector<HANDLE> retired_;
  DCB saved_{};
  COMMTIMEOUTS saved_timeouts_{};
  bool have_saved_ = false;
  bool have_saved_timeouts_ = false;

  // One-byte transfers: user-interface thread only. On the heap: a record whose cancelled
  // transfer has not ended when the port goes is kept, never freed under the driver.
  std::unique_ptr<OneByte> write_ = std::make_unique<OneByte>();
  std::unique_ptr<OneByte> read_ = std::make_unique<OneByte>();
#else
  struct Pending {
    bool active = false;
    bool ended = false;
    const uint8_t* out = nullptr;
    uint8_t* in = nullptr;
  };
  bool Acquire(int* fd, int* wake);
  void Release(int fd);
  void ReleaseDescriptors(int fd, int wake);
  void TryMove();
  bool Transfer(uint8_t* data, size_t n, bool writing);
  // Waits for fd to be ready for events, for the wake or the interrupt descriptor, or for ms.
  // Returns the failure that ended the wait, or None when fd is ready.
  TransferError Wait(int fd, int wake, short events, int ms);
  // While the rest of a reply is still on its way: waits (for the wake or the interrupt
  // descriptor only) as long as that many bytes take at the line's pace, at most until the
  // deadline, so that a reply is read in a few wake-ups rather than one a byte.
  TransferError Gather(int wake, size_t bytes_left, std::chrono::steady_clock::time_point deadline);
  bool Fail(TransferError kind, int error_number = 0);

  int fd_ = -1;
  int wake_fd_ = -1;     // eventfd: wakes a blocking transfer when the port is closed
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
#endif
};

}  // namespace kelvo
