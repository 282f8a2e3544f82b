#pragma once

#include <memory>
#include <string>

#include "link/port.h"

namespace kelvo {

class SerialPortPrivate;

// The serial port of this system: a tty through termios on Linux, a COM device through
// overlapped I/O on Windows. One class; what differs lives in its private part, one file per
// system (serial_port_posix.cpp, serial_port_win32.cpp).
class SerialPort final : public Port {
 public:
#ifdef _WIN32
  using Interrupt = void*;  // an event (a HANDLE)
  static constexpr Interrupt kNoInterrupt = nullptr;
#else
  using Interrupt = int;  // a descriptor that becomes readable (a signal's eventfd)
  static constexpr Interrupt kNoInterrupt = -1;
#endif

  explicit SerialPort(int silence_ms = kDefaultSilenceMs);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // path: "/dev/ttyUSB0"; on Windows "COM5", or a device path such as "\\.\COM12".
  bool Open(const std::string& path, PortError* error) override;
  bool IsOpen() const override;
  void Close() override;

  bool WriteByteAsync(const uint8_t* cell) override;
  bool ReadByteAsync(uint8_t* cell) override;
  void DeliverCompletions(const std::function<void(Completion)>& done) override;
  void Drain() override;

  bool Write(const uint8_t* data, size_t n) override;
  bool Read(uint8_t* data, size_t n) override;
  void DiscardInput() override;
  bool SettleAfterStop(int bound_ms) override;

  TransferFailure LastFailure() const override;
  bool HungUp() const override;

  void set_silence_ms(int ms);
  int silence_ms() const;
  // Signalled when the front end wants to stop: every blocking wait of the job thread then
  // ends at once.
  void set_interrupt(Interrupt interrupt);

 private:
  std::unique_ptr<SerialPortPrivate> d_;
};

}  // namespace kelvo
