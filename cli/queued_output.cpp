/*
 * Carries text from callers to a FILE through a byte-bounded queue and one detached thread. Write
 * appends or drops under the mutex; the thread pops a text, writes it with the mutex released,
 * then signals the condition variable that Drain waits on. Queue, counters and flags live in
 * Shared, which the object and the thread own jointly, so either may go first.
 */
#include "cli/queued_output.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cli/system.h"

namespace kelvo::cli {

struct QueuedOutput::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  size_t queued_bytes = 0;
  bool writing = false;  // a write taken from the queue is with the stream
  bool closing = false;
  uint64_t dropped_lines = 0;
  uint64_t unsaid_lines = 0;  // dropped and not yet said
  int error = 0;
};

namespace {

// A text without a newline still counts as one line, so no drop goes uncounted.
uint64_t Lines(const std::string& text) {
  return std::max<uint64_t>(1, static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')));
}

}  // namespace

QueuedOutput::QueuedOutput(FILE* file, size_t max_bytes)
    : file_(file), max_bytes_(max_bytes), shared_(std::make_shared<Shared>()) {
  // The thread holds the shared state: a stream that never takes its write outlives this.
  std::thread([file, shared = shared_] {
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
      // Closing ends the thread only once the queue is empty; texts still queued are written
      // first.
      shared->changed.wait(lock, [&] { return !shared->queue.empty() || shared->closing; });
      if (shared->queue.empty()) return;
      std::string text = std::move(shared->queue.front());
      shared->queue.pop_front();
      shared->queued_bytes -= text.size();
      // Once the stream took something again, it hears what it missed.
      if (shared->unsaid_lines > 0 && shared->queue.empty()) {
        // Added after the size was subtracted, so the notice takes no room from max_bytes_.
        text += "kelvo-flash: " + std::to_string(shared->unsaid_lines) +
                " lines of output were dropped: it took nothing for a while\n";
        shared->unsaid_lines = 0;
      }
      // Set before unlocking: otherwise Drain and idle would see an empty queue and report a text
      // as written while the stream still has it.
      shared->writing = true;
      lock.unlock();
      const int error = WriteWhole(file, text);
      lock.lock();
      // A later success leaves the earlier error in place.
      if (error != 0) shared->error = error;
      shared->writing = false;
      shared->changed.notify_all();
    }
  }).detach();
}

QueuedOutput::~QueuedOutput() {
  Drain(std::chrono::seconds(2));
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->closing = true;
  shared_->changed.notify_all();
}

bool QueuedOutput::Write(std::string text) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // With a bound of 10 and 6 bytes queued, 4 more fit and 5 are dropped. A text longer than the
  // bound is dropped even when the queue is empty.
  if (shared_->queued_bytes + text.size() > max_bytes_) {
    const uint64_t lines = Lines(text);
    shared_->dropped_lines += lines;
    shared_->unsaid_lines += lines;
    return false;
  }
  shared_->queued_bytes += text.size();
  shared_->queue.push_back(std::move(text));
  shared_->changed.notify_all();
  return true;
}

bool QueuedOutput::Drain(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->changed.wait_for(lock, bound,
                                   [&] { return shared_->queue.empty() && !shared_->writing; });
}

bool QueuedOutput::idle() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->queue.empty() && !shared_->writing;
}

int QueuedOutput::error() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->error;
}

uint64_t QueuedOutput::dropped_lines() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->dropped_lines;
}

void WriteOut(QueuedOutput* queue, FILE* file, const std::string& text) {
  if (queue) {
    // The result can be ignored: Write has counted the dropped lines.
    queue->Write(text);
    return;
  }
  std::fputs(text.c_str(), file);
  std::fflush(file);
}

}  // namespace kelvo::cli
