#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvo {

// How the controller starts the job thread and later reaps it.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  // Creates and starts the thread; false when it could not be created.
  virtual bool Start() = 0;
  // Whether the started thread has ended; waits at most 1 ms.
  virtual bool HasEnded() = 0;
  // Joins the ended thread and frees it.
  virtual void Reap() = 0;
};

// Runs a body on a std::thread.
class ThreadJobRunner final : public JobRunner {
 public:
  explicit ThreadJobRunner(std::function<void()> body) : body_(std::move(body)) {}
  ~ThreadJobRunner() override { Join(); }

  bool Start() override;
  bool HasEnded() override;
  void Reap() override { Join(); }
  // Whether a thread exists that has not been reaped.
  bool Active() const { return thread_ != nullptr; }
  // Waits for the thread, however long it takes.
  void Join();

 private:
  std::function<void()> body_;
  std::unique_ptr<std::thread> thread_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

}  // namespace kelvo
