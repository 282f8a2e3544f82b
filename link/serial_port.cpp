/*
 * Forwards the port calls to the private part, which does the device work for each system, and
 * keeps here what both systems share. Open and Close turn on the atomic open flag, which also
 * gates the one-byte transfers. SettleAfterStop borrows the blocking Read, changing the shared
 * silence bound and interrupt switch for its duration.
 */
#include "link/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "link/serial_port_private.h"

namespace kelvo {

SerialPort::SerialPort(int silence_ms) : d_(std::make_unique<SerialPortPrivate>(silence_ms)) {}

SerialPort::~SerialPort() = default;

bool SerialPort::Open(const std::string& path, PortError* error) {
  // Refused before the device is touched: a second open would overwrite the handle and saved
  // settings that Close needs.
  if (d_->open_) {
    if (error) *error = PortError{EBUSY, path, PortStep::Open, "", ""};
    return false;
  }
  if (!d_->Open(path, error)) return false;
  d_->failure_.Reset();
  d_->open_ = true;
  return true;
}

bool SerialPort::IsOpen() const {
  return d_->open_.load();
}

void SerialPort::Close() {
  // The private Close needs a live handle and clears open_, so a repeated call does nothing.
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

bool SerialPort::SettleAfterStop(int bound_ms) {
  // A reply follows its command within milliseconds: the first byte within the bound, then
  // the rest until the line has been quiet this long.
  constexpr int kQuietMs = 20;
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::milliseconds(bound_ms);
  const TransferFailure stopped = d_->failure_.Last();  // what the job reports
  const int silence = d_->silence_ms_;
  d_->heed_interrupt_ = false;
  bool answered = false;
  uint8_t scrap = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
    if (left <= 0) break;
    // With a bound of 500 and a first byte after 120 ms, the waits are 500, then 20; with 7 ms
    // left, 7.
    d_->silence_ms_ = static_cast<int>(answered ? std::min<long long>(kQuietMs, left) : left);
    if (!d_->Read(&scrap, 1)) break;
    answered = true;
  }
  d_->silence_ms_ = silence;
  d_->heed_interrupt_ = true;
  // A Read that ends the loop has recorded its own failure, such as Silent.
  d_->failure_.Record(stopped);
  return answered;
}

TransferFailure SerialPort::LastFailure() const {
  return d_->failure_.Last();
}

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
