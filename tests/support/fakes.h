#pragma once

#include <deque>
#include <string>
#include <vector>

#include "jobs/job_host.h"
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
      if (error) *error = PortError{2, path, "open", ""};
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

// A job host with fixed inputs that records the log and every progress position.
class RecordingHost final : public JobHost {
 public:
  bool write_to_mcu = true;
  bool rewrite_all = false;
  std::string flash_path;
  std::string eeprom_path;
  std::string log;
  std::vector<int> progress;
  std::vector<std::string> reads;    // which inputs were read, in order, with the log length then
  std::vector<std::string> reasons;  // what the job explained

  void Explain(std::string_view why) override { reasons.emplace_back(why); }

  void AppendLog(std::string_view t) override { log += t; }
  void SetProgress(int p) override { progress.push_back(p); }
  bool WriteToMcu() override {
    reads.push_back("mode");
    return write_to_mcu;
  }
  bool RewriteAllEeprom() override {
    reads.push_back("all-eeprom@" + std::to_string(log.size()));
    return rewrite_all;
  }
  std::string ReadPath(PathBox box) override {
    reads.push_back(std::string(box == PathBox::Flash ? "flash" : "eeprom") + "@" +
                    std::to_string(log.size()));
    return box == PathBox::Flash ? flash_path : eeprom_path;
  }
};

}  // namespace kelvo::test
