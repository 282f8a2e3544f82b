/*
 * Puts the open and closed checks around each system's own port code and passes the other calls
 * straight through to it.
 */
#include "link/serial_port.h"

#include <cerrno>

#include "link/serial_port_private.h"

namespace kelvo {

SerialPort::SerialPort(int silence_ms) : d_(std::make_unique<SerialPortPrivate>(silence_ms)) {}

// Defined here because unique_ptr can delete SerialPortPrivate only where the type is complete;
// the header merely declares it.
SerialPort::~SerialPort() = default;

bool SerialPort::Open(const std::string& path, PortError* error) {
  if (d_->open_) {
    if (error) *error = PortError{EBUSY, path, PortStep::Open, "", ""};
    return false;
  }
  if (!d_->Open(path, error)) return false;
  // Reset only after success, so a failed Open leaves the previous connection's failure readable,
  // and before open_ is set, so an old hang-up never shows on a newly opened port.
  d_->failure_.Reset();
  d_->open_ = true;
  return true;
}

bool SerialPort::IsOpen() const {
  return d_->open_.load();
}

void SerialPort::Close() {
  // Closing a closed port does nothing.
  if (d_->open_) d_->Close();
}

bool SerialPort::WriteByteAsync(const uint8_t* cell) {
  return d_->WriteByteAsync(cell);
}

bool SerialPort::ReadByteAsync(uint8_t* cell) {
  return d_->ReadByteAsync(cell);
}

void SerialPort::DeliverCompletions(const std::function<void(Completion)>& done) {
  d_->DeliverCompletions(done);
}

void SerialPort::Drain() {
  d_->Drain();
}

bool SerialPort::Write(const uint8_t* data, size_t n) {
  return d_->Write(data, n);
}

bool SerialPort::Read(uint8_t* data, size_t n) {
  return d_->Read(data, n);
}

void SerialPort::DiscardInput() {
  d_->DiscardInput();
}

TransferFailure SerialPort::LastFailure() const {
  return d_->failure_.Last();
}

// Once set, stays true through Close until the next successful Open.
bool SerialPort::HungUp() const {
  return d_->failure_.HungUp();
}

void SerialPort::set_silence_ms(int ms) {
  d_->silence_ms_ = ms;
}

int SerialPort::silence_ms() const {
  return d_->silence_ms_;
}

void SerialPort::set_interrupt(Interrupt interrupt) {
  d_->interrupt_ = interrupt;
}

}  // namespace kelvo
