#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace kelvo::cli {

// Text for a stream that may stop taking it (a terminal held with Ctrl-S, a reader that went
// away or reads slowly): a thread of its own writes it, so that whoever writes never waits.
// What does not fit in the queue is dropped, whole writes at a time, and counted; when the
// stream takes text again, a line says how many lines it missed.
class QueuedOutput {
 public:
  explicit QueuedOutput(FILE* file, size_t max_bytes = size_t{1} << 20);
  // Waits a little for the queue to be written; a stream that still takes nothing is left to
  // the process's end, never waited for.
  ~QueuedOutput();
  QueuedOutput(const QueuedOutput&) = delete;
  QueuedOutput& operator=(const QueuedOutput&) = delete;

  // Queues text; false when it was dropped (the queue is full).
  bool Write(std::string text);
  // Waits up to bound for every queued write to be written; false when it was not.
  bool Drain(std::chrono::milliseconds bound);
  // True when everything queued has been written (a screen is then drawn anew, never queued
  // behind an older one).
  bool idle() const;
  // The error of the last write that failed (EPIPE: the reader went away), or 0.
  int error() const;
  // The lines dropped so far.
  uint64_t dropped_lines() const;
  FILE* file() const { return file_; }

  struct Shared;

 private:
  FILE* file_;
  size_t max_bytes_;
  std::shared_ptr<Shared> shared_;
};

// Writes text to file: through its queue when there is one, else at once.
void WriteOut(QueuedOutput* queue, FILE* file, const std::string& text);

}  // namespace kelvo::cli
