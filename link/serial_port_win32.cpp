#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "base/system_error.h"
#include "base/utf16_win32.h"
#include "link/serial_port_private.h"

namespace kelvo {

const char* const kPortAccessHint =
    "access denied (another program may hold the port, or a policy keeps it from this user)";

namespace {

using Clock = std::chrono::steady_clock;

// One byte at 115200 baud 8N1, rounded up, for the bound of a long transfer.
constexpr double kByteMs = 0.087;

std::wstring DevicePath(const std::string& path) {
  const std::wstring wide = Utf16(path);
  if (wide.rfind(L"\\\\", 0) == 0 && wide.rfind(L"\\\\.\\", 0) != 0) return wide;  // whole
  return L"\\\\.\\" + PortDeviceName(path);
}

}  // namespace

std::wstring PortDeviceName(const std::string& name) {
  std::wstring wide = Utf16(name);
  if (wide.rfind(L"\\\\.\\", 0) == 0) wide.erase(0, 4);
  if (!wide.empty() && wide.back() == L':') wide.pop_back();
  return UpperCase(wide);
}

DCB AppliedLineState(const DCB& found) {
  DCB applied = found;
  applied.DCBlength = sizeof applied;
  applied.BaudRate = CBR_115200;
  applied.ByteSize = 8;
  applied.Parity = NOPARITY;
  applied.StopBits = ONESTOPBIT;
  applied.fBinary = TRUE;
  applied.fParity = FALSE;
  // No software flow control: it would swallow 0x11 and 0x13 of an image.
  applied.fOutX = FALSE;
  applied.fInX = FALSE;
  // No hardware handshake either, nor its side effects.
  applied.fOutxCtsFlow = FALSE;
  applied.fOutxDsrFlow = FALSE;
  applied.fDsrSensitivity = FALSE;
  if (applied.fDtrControl == DTR_CONTROL_HANDSHAKE) applied.fDtrControl = DTR_CONTROL_ENABLE;
  if (applied.fRtsControl == RTS_CONTROL_HANDSHAKE) applied.fRtsControl = RTS_CONTROL_ENABLE;
  applied.fNull = FALSE;          // it drops 0x00 bytes
  applied.fAbortOnError = FALSE;  // it fails every transfer after one framing error
  return applied;
}

COMMTIMEOUTS AppliedTimeouts() {
  return COMMTIMEOUTS{0, 0, 0, 0, 0};
}

SerialPortPrivate::SerialPortPrivate(int silence_ms) : silence_ms_(silence_ms) {
  write_->port = read_->port = this;
  write_->what = Completion::WriteDone;
  read_->what = Completion::ReadDone;
}

SerialPortPrivate::~SerialPortPrivate() {
  if (open_) Close();
  // Cancelled transfers still run their completion routines, which use these records.
  for (int i = 0; i < 100 && (write_->pending || read_->pending); ++i) ::SleepEx(1, TRUE);
  // A completion that has not come by now may still come: its record stays.
  if (write_->pending) (void)write_.release();
  if (read_->pending) (void)read_.release();
  for (HANDLE h : retired_) ::CloseHandle(h);
}

bool SerialPortPrivate::Open(const std::string& path, PortError* error) {
  // kind: how the messages word it, when the system's table would say less (a COM port that
  // refuses access is held by someone).
  auto fail = [&](PortStep step, DWORD code, HANDLE h, int kind = 0) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (error) {
      const SystemError e = SystemErrorFromWindows(code);
      *error = PortError{kind != 0 ? kind : e.error_number, path, step, "", e.text};
    }
    return false;
  };
  // Share mode 0: nobody else may have the port while we do.
  const HANDLE h = ::CreateFileW(DevicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    return fail(PortStep::Open, e, h, e == ERROR_ACCESS_DENIED ? EBUSY : 0);
  }
  // A device without a line state (NUL, a printer, a file) is not a serial port.
  if (!::GetCommState(h, &saved_)) return fail(PortStep::Open, ::GetLastError(), h, ENOTTY);
  have_saved_ = true;
  have_saved_timeouts_ = ::GetCommTimeouts(h, &saved_timeouts_) != 0;
  DCB applied = AppliedLineState(saved_);
  COMMTIMEOUTS timeouts = AppliedTimeouts();
  if (!::SetCommState(h, &applied) || !::SetCommTimeouts(h, &timeouts)) {
    const DWORD e = ::GetLastError();
    ::SetCommState(h, &saved_);
    if (have_saved_timeouts_) ::SetCommTimeouts(h, &saved_timeouts_);
    return fail(PortStep::Settings, e, h);
  }
  const HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) {
    const DWORD e = ::GetLastError();
    ::SetCommState(h, &saved_);
    if (have_saved_timeouts_) ::SetCommTimeouts(h, &saved_timeouts_);
    return fail(PortStep::Open, e, h);
  }
  ::PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handle_ = h;
    wake_ = wake;
  }
  return true;
}

void SerialPortPrivate::Close() {
  // Completions of transfers started before this close are dropped, so a Stop and a Connect
  // within one tick cannot be confused.
  ended_.Cancel();
  write_->in_flight = read_->in_flight = false;
  std::lock_guard<std::mutex> lock(mutex_);
  ::CancelIo(handle_);  // the one-byte transfers of this thread
  ::SetEvent(wake_);    // and a blocking transfer of the job thread
  if (have_saved_) ::SetCommState(handle_, &saved_);
  if (have_saved_timeouts_) ::SetCommTimeouts(handle_, &saved_timeouts_);
  if (users_ == 0) {
    ::CloseHandle(handle_);
    ::CloseHandle(wake_);
  } else {
    // The job thread closes them on its way out (also those of an earlier Close).
    retired_.push_back(handle_);
    retired_.push_back(wake_);
  }
  handle_ = INVALID_HANDLE_VALUE;
  wake_ = nullptr;
  open_ = false;
}

namespace {
// Completions without a byte in a row that mean the adapter is gone.
constexpr int kEmptyCompletionsGone = 8;
}  // namespace

VOID CALLBACK SerialPortPrivate::OnOneByteDone(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  auto* record = reinterpret_cast<OneByte*>(overlapped);
  record->pending = false;
  SerialPortPrivate* port = record->port;
  // A removed adapter fails its transfers with codes that vary by driver (1167, 31, 22, 5, 6, 109,
  // 995, 1617, 433...): every failure counts as the device gone, but for our own cancel, which
  // comes once the port is closed or opened anew.
  if (error != 0 && port->open_ && port->handle_ == record->handle) port->failure_.MarkHungUp();
  // A completion without a byte on a port that cannot report its state any more: the adapter
  // was pulled (some drivers complete so rather than fail).
  DWORD errors = 0;
  if (error == 0 && bytes == 0 && port->open_ && port->handle_ == record->handle &&
      !::ClearCommError(record->handle, &errors, nullptr)) {
    port->failure_.MarkHungUp();
    port->ended_.Push(record->what, record->generation);
    return;
  }
  // A completion that moved no byte ends nothing: the transfer goes on as issued (the cell
  // still holds an earlier byte, never a reply), as long as the port it was issued on is open.
  if (error == 0 && bytes == 0 && port->open_ && port->handle_ == record->handle &&
      record->generation == port->ended_.generation() && Issue(*record)) {
    return;
  }
  port->ended_.Push(record->what, record->generation);
}

bool SerialPortPrivate::Issue(OneByte& record) {
  record.overlapped = OVERLAPPED{};
  record.pending = true;
  const BOOL started =
      record.writing
          ? ::WriteFileEx(record.handle, record.cell, 1, &record.overlapped, &OnOneByteDone)
          : ::ReadFileEx(record.handle, record.cell, 1, &record.overlapped, &OnOneByteDone);
  if (!started) record.pending = false;
  return started != 0;
}

bool SerialPortPrivate::StartOneByte(OneByte& record, void* cell, bool writing) {
  if (!open_ || record.in_flight || record.pending) return false;
  record.generation = ended_.generation();
  record.handle = handle_;
  record.cell = cell;
  record.writing = writing;
  record.in_flight = true;
  if (!Issue(record)) {
    record.in_flight = false;
    failure_.MarkHungUp();  // a port that cannot take a transfer is gone, whatever the code
    return false;
  }
  return true;
}

bool SerialPortPrivate::WriteByteAsync(const uint8_t* cell) {
  return StartOneByte(*write_, const_cast<uint8_t*>(cell), true);
}

bool SerialPortPrivate::ReadByteAsync(uint8_t* cell) {
  return StartOneByte(*read_, cell, false);
}

void SerialPortPrivate::DeliverCompletions(const std::function<void(Completion)>& done) {
  ::SleepEx(1, TRUE);  // the delivery point: the completion routines run here
  ended_.Deliver([&](Completion what) {
    (what == Completion::WriteDone ? write_ : read_)->in_flight = false;
    done(what);
  });
}

void SerialPortPrivate::Drain() {
  // Until the transmit queue is empty, bounded: FlushFileBuffers would wait for ever on a line
  // that flow control holds, and this runs on the window's thread.
  HANDLE h;
  if (!Acquire(&h)) return;
  const auto give_up = Clock::now() + std::chrono::milliseconds(20);
  COMSTAT status{};
  DWORD errors = 0;
  while (::ClearCommError(h, &errors, &status) && status.cbOutQue > 0 && Clock::now() < give_up) {
    ::Sleep(1);
  }
  Release();
}

bool SerialPortPrivate::Acquire(HANDLE* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_ == INVALID_HANDLE_VALUE) return false;
  ++users_;
  *handle = handle_;
  return true;
}

void SerialPortPrivate::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--users_ == 0) {
    for (HANDLE h : retired_) ::CloseHandle(h);
    retired_.clear();
  }
}

bool SerialPortPrivate::Fail(TransferError kind, DWORD error) {
  if (error == 0) return failure_.Record(TransferFailure{kind, 0, silence_ms_, {}});
  const SystemError e = SystemErrorFromWindows(error);
  return failure_.Record(TransferFailure{kind, e.error_number, silence_ms_, e.text});
}

bool SerialPortPrivate::CancelAndWait(HANDLE h, OVERLAPPED* ov) {
  ::CancelIoEx(h, ov);
  DWORD got = 0;
  if (::GetOverlappedResultEx(h, ov, &got, 2000, FALSE)) return true;
  const DWORD e = ::GetLastError();
  return e != WAIT_TIMEOUT && e != WAIT_IO_COMPLETION && e != ERROR_IO_INCOMPLETE;
}

bool SerialPortPrivate::Transfer(uint8_t* data, size_t n, bool writing, int silence_ms) {
  HANDLE h;
  HANDLE wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(TransferError::Closed);
    ++users_;
    h = handle_;
    wake = wake_;
  }
  // On the heap: should a cancelled transfer never end, its OVERLAPPED and event are kept (the
  // driver may still write to them), not freed with this frame.
  auto* ov = new OVERLAPPED{};
  ov->hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov->hEvent == nullptr) {
    const DWORD e = ::GetLastError();
    delete ov;
    Release();
    return Fail(TransferError::System, e);
  }
  // The silence bound, stretched by the time the bytes take on the line; it starts anew only
  // when bytes have moved, never on a completion that moved none.
  const auto bound = [&](size_t left) {
    return std::chrono::milliseconds(static_cast<long>(silence_ms + kByteMs * left));
  };
  auto deadline = Clock::now() + bound(n);
  size_t done = 0;
  TransferError failure = TransferError::None;
  DWORD error = 0;
  bool kept = false;
  int empty_in_a_row = 0;  // completions that moved no byte, one after the other
  while (done < n && failure == TransferError::None) {
    ::ResetEvent(ov->hEvent);
    const DWORD want = static_cast<DWORD>(n - done);
    const BOOL now = writing ? ::WriteFile(h, data + done, want, nullptr, ov)
                             : ::ReadFile(h, data + done, want, nullptr, ov);
    if (!now && ::GetLastError() != ERROR_IO_PENDING) {
      // Our own cancels come only through the waits below: this is the device.
      error = ::GetLastError();
      failure = TransferError::HungUp;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const DWORD wait = static_cast<DWORD>(std::max<long long>(0, left.count()));
    HANDLE waits[3] = {ov->hEvent, wake, interrupt_};
    const DWORD r =
        ::WaitForMultipleObjects(interrupt_ && heed_interrupt_ ? 3 : 2, waits, FALSE, wait);
    if (r == WAIT_OBJECT_0) {
      DWORD got = 0;
      if (!::GetOverlappedResult(h, ov, &got, FALSE)) {
        error = ::GetLastError();
        failure = TransferError::HungUp;
      }
      done += got;
      if (got > 0) deadline = Clock::now() + bound(n - done);
      empty_in_a_row = got > 0 ? 0 : empty_in_a_row + 1;
      // With no time-outs set, a transfer ends when its bytes have moved: one that ends with
      // none, again and again, is a driver whose adapter was pulled (some complete so rather
      // than fail), or a port that cannot report its state any more. Never counted as silence.
      DWORD errors = 0;
      if (got == 0 && failure == TransferError::None &&
          (empty_in_a_row >= kEmptyCompletionsGone || !::ClearCommError(h, &errors, nullptr))) {
        error = ::GetLastError();
        failure = TransferError::HungUp;
      }
      if (got == 0 && failure == TransferError::None && Clock::now() >= deadline) {
        failure = TransferError::Silent;
      }
      continue;
    }
    if (r == WAIT_FAILED) {
      error = ::GetLastError();
      failure = TransferError::System;
    } else {
      failure = r == WAIT_OBJECT_0 + 1   ? TransferError::Closed
                : r == WAIT_OBJECT_0 + 2 ? TransferError::Interrupted
                                         : TransferError::Silent;
    }
    kept = !CancelAndWait(h, ov);
  }
  if (failure == TransferError::System || failure == TransferError::HungUp) {
    // A communications error holds the port's I/O until it is cleared.
    DWORD errors = 0;
    ::ClearCommError(h, &errors, nullptr);
  }
  if (!kept) {
    ::CloseHandle(ov->hEvent);
    delete ov;
  }
  Release();
  return failure == TransferError::None ? true : Fail(failure, error);
}

bool SerialPortPrivate::Write(const uint8_t* data, size_t n) {
  return Transfer(const_cast<uint8_t*>(data), n, true, silence_ms_);
}

bool SerialPortPrivate::Read(uint8_t* data, size_t n) {
  return Transfer(data, n, false, silence_ms_);
}

void SerialPortPrivate::DiscardInput() {
  HANDLE h;
  if (!Acquire(&h)) return;
  ::PurgeComm(h, PURGE_RXCLEAR);
  Release();
  // Then until the line has been quiet for 50 ms (at most a second): a late reply to a failed
  // command must never be taken as the next command's answer.
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  uint8_t scrap = 0;
  while (Clock::now() < give_up && Transfer(&scrap, 1, false, 50)) {
  }
}

}  // namespace kelvo
