#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/job_host.h"
#include "jobs/job_log.h"
#include "link/controller.h"
#include "link/port.h"

namespace kelvo::test {

// A port for the connection controller, whose one-byte transfers the test ends by hand; it
// records every call in order. The controller never makes blocking transfers: one fails the
// test.
class ScriptedPort final : public Port {
 public:
  bool open_ok = true;
  bool open = false;
  std::vector<std::string> calls;  // "open", "close", "write A", "read", "drain", "deliver"
  std::deque<Completion> ended;    // delivered at the next delivery point

  bool Open(const std::string& path, PortError* error) override {
    calls.push_back("open " + path);
    if (!open_ok) {
      if (error) *error = PortError{2, path, PortStep::Open, "", ""};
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
  bool Write(const uint8_t*, size_t n) override {
    ADD_FAILURE() << "unexpected blocking write of " << n << " bytes";
    return false;
  }
  bool Read(uint8_t*, size_t n) override {
    ADD_FAILURE() << "unexpected blocking read of " << n << " bytes";
    return false;
  }
  void DiscardInput() override { ADD_FAILURE() << "unexpected DiscardInput"; }
  bool SettleAfterStop(int) override {
    ADD_FAILURE() << "unexpected SettleAfterStop";
    return false;
  }
};

// A port for the job thread that knows the exchanges it must see, in order: every blocking write
// must be the next expected command, reads return that command's reply, and any other call (a
// write it did not expect, a read past the reply, opening, closing, one-byte transfers) fails
// the test, as does an expected exchange that never came.
//
// With ExpectSession(path) it is a whole session's port instead: opened once with that path,
// the probe ('A', then the confirming 'B') answered at once, input discarded only between
// exchanges, the script, and closed once at the end; the calls may come from the session's
// thread and its job thread.
class ExpectedPort final : public Port {
 public:
  struct Exchange {
    std::vector<uint8_t> command;
    std::vector<uint8_t> reply;
    bool cut_short = false;  // the device falls silent after the reply: a longer read fails
  };
  std::deque<Exchange> script;
  bool expect_discard = false;  // a DiscardInput is expected (once, before the first command)
  // Called after each expected command has been written, with how many have been so far: a
  // test's way to act at a command (a stop, say, which may then drop the rest of the script).
  std::function<void(size_t)> on_command;

  void ExpectSession(const std::string& path) { session_path_ = path; }

  ~ExpectedPort() override {
    if (!session_path_.empty()) {
      EXPECT_EQ(probe_, "AB") << "the probe, then its confirmation, once";
      EXPECT_TRUE(closed_) << "the session never closed the port";
    }
    EXPECT_TRUE(script.empty()) << script.size() << " expected exchanges never came, the next "
                                << Describe(script.empty() ? Exchange{} : script.front());
    EXPECT_TRUE(replies_.empty()) << replies_.size() << " reply bytes were never read";
  }

  // The bootloader's five commands as the device answers them.
  void ExpectReadPage(uint16_t page, const uint8_t* data) {
    Add({0x32, Low(page), High(page)}, data, 512, 0x33);
  }
  void ExpectWritePage(uint16_t page, const uint8_t* data) {
    std::vector<uint8_t> command = {0x30, Low(page), High(page)};
    command.insert(command.end(), data, data + 512);
    script.push_back({command, {0x31}});
  }
  void ExpectReadEeprom(uint16_t address, uint16_t length, const uint8_t* data) {
    Add({0x36, Low(address), High(address), Low(length), High(length)}, data, length, 0x37);
  }
  void ExpectWriteEeprom(uint16_t address, uint16_t length, const uint8_t* data) {
    std::vector<uint8_t> command = {0x34, Low(address), High(address), Low(length), High(length)};
    command.insert(command.end(), data, data + length);
    script.push_back({command, {0x35}});
  }
  void ExpectReset() { script.push_back({{0x38}, {0x39}}); }

  bool Write(const uint8_t* data, size_t n) override {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!session_path_.empty() && !opened_) return Unexpected("Write on a closed port");
    const std::vector<uint8_t> wrote(data, data + n);
    if (script.empty()) {
      ADD_FAILURE() << "unexpected write: " << Describe({wrote, {}});
      return false;
    }
    if (wrote != script.front().command) {
      ADD_FAILURE() << "wrote " << Describe({wrote, {}}) << ", expected "
                    << Describe(script.front());
      script.clear();
      return false;
    }
    EXPECT_TRUE(replies_.empty()) << "a command written before the last reply was read";
    replies_.assign(script.front().reply.begin(), script.front().reply.end());
    cut_short_ = script.front().cut_short;
    script.pop_front();
    expect_discard = false;
    if (on_command) on_command(++commands_);
    return true;
  }
  bool Read(uint8_t* data, size_t n) override {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (replies_.size() < n) {
      if (!cut_short_) {
        ADD_FAILURE() << "read of " << n << " bytes with " << replies_.size() << " expected";
      }
      for (size_t i = 0; !replies_.empty(); ++i) {
        data[i] = replies_.front();
        replies_.pop_front();
      }
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      data[i] = replies_.front();
      replies_.pop_front();
    }
    return true;
  }
  void DiscardInput() override {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!session_path_.empty()) {
      EXPECT_TRUE(opened_ && replies_.empty()) << "DiscardInput with a reply still unread";
      return;
    }
    EXPECT_TRUE(expect_discard) << "unexpected DiscardInput";
    expect_discard = false;
  }
  bool Open(const std::string& path, PortError*) override {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (session_path_.empty() || path != session_path_ || opened_ || closed_) {
      ADD_FAILURE() << "unexpected Open(" << path << ")";
      return false;
    }
    opened_ = true;
    return true;
  }
  bool IsOpen() const override {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    return session_path_.empty() || opened_;
  }
  void Close() override {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!opened_) {
      ADD_FAILURE() << "unexpected Close";
      return;
    }
    opened_ = false;
    closed_ = true;
  }
  // The probe: 'A' is answered with 'B' at the next delivery point; the confirming 'B' ends it.
  bool WriteByteAsync(const uint8_t* cell) override {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!opened_ || probe_.size() >= 2 || *cell != "AB"[probe_.size()]) {
      return Unexpected("WriteByteAsync");
    }
    probe_ += static_cast<char>(*cell);
    ended_.push_back(Completion::WriteDone);
    return true;
  }
  bool ReadByteAsync(uint8_t* cell) override {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!opened_ || probe_ != "A") return Unexpected("ReadByteAsync");
    read_cell_ = cell;
    ended_.push_back(Completion::ReadDone);
    return true;
  }
  void DeliverCompletions(const std::function<void(Completion)>& done) override {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!opened_) {
      Unexpected("DeliverCompletions");
      return;
    }
    std::deque<Completion> ended;
    ended.swap(ended_);
    for (const Completion c : ended) {
      if (c == Completion::ReadDone) *read_cell_ = 'B';
      done(c);
    }
  }
  void Drain() override {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!opened_) Unexpected("Drain");
  }
  bool SettleAfterStop(int) override { return Unexpected("SettleAfterStop"); }

 private:
  static uint8_t Low(unsigned v) { return static_cast<uint8_t>(v & 0xFF); }
  static uint8_t High(unsigned v) { return static_cast<uint8_t>(v >> 8); }
  void Add(std::vector<uint8_t> command, const uint8_t* data, size_t n, uint8_t reply) {
    std::vector<uint8_t> answer(data, data + n);
    answer.push_back(reply);
    script.push_back({std::move(command), std::move(answer)});
  }
  static bool Unexpected(const char* call) {
    ADD_FAILURE() << "unexpected " << call;
    return false;
  }
  static std::string Describe(const Exchange& e) {
    if (e.command.empty()) return "nothing";
    char text[64];
    std::snprintf(text, sizeof text, "command 0x%02X of %zu bytes", e.command[0], e.command.size());
    return text;
  }
  std::deque<uint8_t> replies_;
  bool cut_short_ = false;
  size_t commands_ = 0;
  mutable std::recursive_mutex mutex_;
  std::string session_path_;  // a whole session's port: the path it is opened with
  bool opened_ = false;
  bool closed_ = false;
  std::string probe_;  // the probe's bytes as written
  uint8_t* read_cell_ = nullptr;
  std::deque<Completion> ended_;
};

// Records what the controller logs.
class RecordingLog final : public LogSink {
 public:
  std::string text;
  void OnNote(const ControllerNote& note) override { text += ControllerText(note); }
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
