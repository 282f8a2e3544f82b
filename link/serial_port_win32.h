#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/port.h"
#include "link/port_records.h"

namespace kelvo {

// A port's name as the system knows it: "COM5" for COM5, com5, COM5: and \\.\COM5.
std::wstring PortDeviceName(const std::string& name);

// What the port applies over the line state the previous program left: 115200 8N1, binary, and
// no handshake of any kind (the bootloader's line has none: an inherited one stalls or corrupts
// the transfers, and fNull would drop the image's 0x00 bytes); every other field as found.
DCB AppliedLineState(const DCB& found);
// The timeouts the transfers rely on, whatever the previous program set: none at all, so that a
// read ends when all its bytes have come and never early with fewer (or none); the port bounds
// every wait itself.
COMMTIMEOUTS AppliedTimeouts();

// A COM port on Windows: opened exclusively (share mode 0) for overlapped I/O; one-byte
// transfers with completion routines that run at the delivery point (SleepEx(1, TRUE)); blocking
// transfers for the job thread bounded by the silence bound.
class SerialPort final : public Port {
 public:
  explicit SerialPort(int silence_ms = kDefaultSilenceMs);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // path: "COM5", or a device path such as "\\.\COM12".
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
  // An event that is signalled when the front end wants to stop (Ctrl-C): every blocking wait
  // of the job thread then ends at once. nullptr for none.
  void set_interrupt_event(HANDLE event) { interrupt_ = event; }

 private:
  // One one-byte transfer: its OVERLAPPED first, so a completion routine finds the record.
  struct OneByte {
    OVERLAPPED overlapped{};
    SerialPort* port = nullptr;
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

  int silence_ms_;
  HANDLE interrupt_ = nullptr;
  std::atomic<bool> open_{false};
  std::mutex mutex_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE wake_ = nullptr;  // set by Close: wakes a blocking transfer
  int users_ = 0;
  // Handles the window closed while a transfer still used them; closed by the last user.
  std::vector<HANDLE> retired_;
  DCB saved_{};
  COMMTIMEOUTS saved_timeouts_{};
  bool have_saved_ = false;
  bool have_saved_timeouts_ = false;
  FailureRecord failure_;

  // One-byte transfers: user-interface thread only. On the heap: a record whose cancelled
  // transfer has not ended when the port goes is kept, never freed under the driver.
  std::unique_ptr<OneByte> write_ = std::make_unique<OneByte>();
  std::unique_ptr<OneByte> read_ = std::make_unique<OneByte>();
  EndedTransfers ended_;
};

}  // namespace kelvo
