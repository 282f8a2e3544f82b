/*
 * Runs the body on one thread at a time and tells through ended_, guarded by mutex_, when it can
 * be joined without a long wait.
 */
#include "link/job_runner.h"

#include <system_error>

namespace kelvo {

bool ThreadJobRunner::Start() {
  if (thread_) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the thread exists, or a second run would seem ended from the flag the first
    // left.
    ended_ = false;
  }
  try {
    thread_ = std::make_unique<std::thread>([this] {
      body_();
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      ended_cv_.notify_all();
    });
  } catch (const std::system_error&) {
    thread_.reset();
    return false;
  }
  return true;
}

bool ThreadJobRunner::HasEnded() {
  if (!thread_) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return ended_; });
}

void ThreadJobRunner::Join() {
  if (!thread_) return;
  thread_->join();
  thread_.reset();
}

}  // namespace kelvo
