#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>

#include "link/port.h"

namespace kelvo {

// What every serial port keeps the same way, whatever its system.

// The last blocking transfer's failure, and whether the device has gone away. Written by the
// job thread, read by any.
class FailureRecord {
 public:
  void Reset() {
    hung_up_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = {};
  }
  // Records the failure; false, so that a transfer can end with `return Fail(...)`.
  bool Record(const TransferFailure& failure) {
    if (failure.kind == TransferError::HungUp) hung_up_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = failure;
    return false;
  }
  void MarkHungUp() { hung_up_ = true; }
  bool HungUp() const { return hung_up_.load(); }
  TransferFailure Last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  std::atomic<bool> hung_up_{false};
  mutable std::mutex mutex_;
  TransferFailure failure_;
};

// One-byte transfers that have ended, held until the delivery point. Each carries the generation
// it was started in; a close starts a new one, so ends of transfers started before the last
// close are dropped and a Stop and a Connect within one tick cannot be confused.
class EndedTransfers {
 public:
  unsigned generation() const { return generation_; }
  // Forgets what has ended and makes every transfer started so far stale.
  void Cancel() {
    ++generation_;
    count_ = 0;
  }
  void Push(Completion what, unsigned generation) {
    if (count_ < kMax) ended_[count_++] = {what, generation};
  }
  void Push(Completion what) { Push(what, generation_); }
  // Runs each(what) for the ends queued so far, in the order they ended, skipping stale ones;
  // ends queued meanwhile wait for the next delivery point.
  template <typename Each>
  void Deliver(Each each) {
    Ended batch[kMax];
    const int count = count_;
    std::copy(ended_, ended_ + count, batch);
    count_ = 0;
    for (int i = 0; i < count; ++i) {
      if (batch[i].generation == generation_) each(batch[i].what);
    }
  }

 private:
  static constexpr int kMax = 4;
  struct Ended {
    Completion what;
    unsigned generation;
  };
  Ended ended_[kMax];
  int count_ = 0;
  unsigned generation_ = 0;
};

}  // namespace kelvo
