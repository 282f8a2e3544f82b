#pragma once

#include <deque>
#include <string>
#include <vector>

#include "jobs/job_host.h"
#include "jobs/job_log.h"
#include "link/controller.h"
#include "link/port.h"

namespace kelvo::test {

// A port whose transfers the test ends by hand; it records every call in order.
class ScriptedPort final : public Port {
 public:
  bool open_ok = true;
  bool open = false;
  std::vector<std::string> calls;  // "open", "close", "write A", "read", "drain", "deliver"
  std::deque<Completion> ended;    // delivered at the next delivery point
  std::vector<uint8_t> line;       // bytes of the blocking writes
  std::deque<uint8_t> replies;     // bytes the blocking reads return
  bool fail_reads_when_empty = true;

  bool Open(const std::string& path, PortError* error) override {
    calls.push_back("open " + path);
    if (!open_ok) {
      if (error) *error = PortError{2, path, "open", "", ""};
      return false;
    }
    open = true;
    return true;
  }
  bool IsOpen() const override { return open; }
  void Close() override {
    calls.push_back("close");
    open = false;
    ended.clear();
  }
  bool WriteByteAsync(const uint8_t* cell) override {
    calls.push_back(std::string("write ") + static_cast<char>(*cell));
    return true;
  }
  bool ReadByteAsync(uint8_t*) override {
    calls.push_back("read");
    return true;
  }
  void DeliverCompletions(const std::function<void(Completion)>& done) override {
    calls.push_back("deliver");
    std::deque<Completion> now;
    now.swap(ended);
    for (Completion c : now) done(c);
  }
  void Drain() override { calls.push_back("drain"); }
  bool Write(const uint8_t* data, size_t n) override {
    line.insert(line.end(), data, data + n);
    return true;
  }
  bool Read(uint8_t* data, size_t n) override {
    for (size_t i = 0; i < n; ++i) {
      if (replies.empty()) return !fail_reads_when_empty;
      data[i] = replies.front();
      replies.pop_front();
    }
    return true;
  }
  void DiscardInput() override { calls.push_back("discard"); }
};

// Records what the controller logs.
class RecordingLog final : public LogSink {
 public:
  std::string text;
  void AppendLog(std::string_view t) override { text += t; }
};

// A job runner whose thread the test starts and ends by hand.
class ManualJobs final : public JobRunner {
 public:
  bool start_ok = true;
  bool running = false;
  bool ended = false;
  int starts = 0;
  int reaps = 0;
  bool Start() override {
    ++starts;
    if (!start_ok) return false;
    running = true;
    ended = false;
    return true;
  }
  bool HasEnded() override { return ended; }
  void Reap() override {
    ++reaps;
    running = false;
  }
};

// A job host with fixed inputs that records the log (through the one renderer), every progress
// position, and the reasons the job failed.
class RecordingHost final : public JobHost {
 public:
  bool write_to_mcu = true;
  bool rewrite_all = false;
  std::string flash_path;
  std::string eeprom_path;
  std::string log;
  std::vector<int> progress;
  std::vector<std::string> reads;    // which inputs were read, in order, with the log length then
  std::vector<std::string> reasons;  // why the job failed
  std::vector<JobEvent> events;

  JobRequest Request() override {
    reads.push_back("mode");
    JobRequest r;
    r.kind = write_to_mcu ? JobKind::Update : JobKind::Readout;
    r.all_eeprom = [this] {
      reads.push_back("all-eeprom@" + std::to_string(log.size()));
      return rewrite_all;
    };
    r.flash.path = [this] { return ReadPath("flash", flash_path); };
    r.eeprom.path = [this] { return ReadPath("eeprom", eeprom_path); };
    return r;
  }
  void OnEvent(const JobEvent& e) override {
    events.push_back(e);
    if (const auto* moved = std::get_if<ProgressMoved>(&e)) progress.push_back(moved->position);
    if (const auto* failed = std::get_if<JobFailed>(&e)) reasons.push_back(FailureReason(*failed));
    log += LogText(e);
  }

 private:
  std::string ReadPath(const char* box, const std::string& path) {
    reads.push_back(std::string(box) + "@" + std::to_string(log.size()));
    return path;
  }
};

}  // namespace kelvo::test
