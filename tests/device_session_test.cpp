// One run on one port, in process, against a strict fake of the whole port: the unit-id rules,
// what the report and its record say of the device, and the recovery a failure needs. Any
// command the rules must not send fails the test.
#include "jobs/device_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/sha256.h"
#include "hex/hex_file.h"
#include "production/checks.h"
#include "tests/support/fakes.h"
#include "tests/support/files.h"
#include "tests/support/update_script.h"

namespace kelvo {
namespace {

using test::ExpectedPort;
using test::kFakePort;
using test::Update;

// A session's front end that keeps what it was told, and decides on a unit's id bytes as the
// one-shot commands and the slots do (by the production rules, with o and the id scanned).
class Host final : public SessionHost {
 public:
  production::RunOptions o;
  std::string scanned;
  ReadFirstPlan OnReadFirst(const std::vector<EepromBytesRead>& read) override {
    return production::PlanAfterRead(o, scanned, read, kFakePort, "", nullptr);
  }
  void OnNote(const ControllerNote& note) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    log_ += ControllerText(note);
  }
  void OnLinkEvent(const LinkEvent&) override {}
  void OnJobEvent(SessionPart, const JobEvent&) override {}
  bool StopRequested() override { return stop; }
  std::atomic<bool> stop{false};
  std::string log() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::string log_;
};

const SessionReport& RunToEnd(DeviceSession& session) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!session.Tick() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(session.ended()) << "the session did not end";
  return session.report();
}

// The record a one-shot command or a slot keeps of the report.
production::RunRecord RecordOf(const SessionReport& report, const DeviceRequest& request) {
  production::CheckedInputs inputs;
  inputs.flash_text = request.flash_text;
  inputs.eeprom_text = request.eeprom_text;
  production::RunRecord r =
      production::MakeRecord(production::DeviceOptions{}, request.kind, request.port, inputs);
  production::FillRecord(r, report, production::ExitOf(report, false));
  return r;
}

// A unit that holds `held` where its id is (EEPROM 0x100, 8 bytes): the session reads it
// first, and the host decides by the production rules.
void ReadIdFirst(Update& u, ExpectedPort& port, Host& host, const std::string& held) {
  u.request.read_first = {{0x100, 8}};
  host.o.unit_id_from = {0x100, 8};
  port.ExpectSession(kFakePort);
  port.ExpectReadEeprom(0x100, 8, reinterpret_cast<const uint8_t*>(held.data()));
}

// A unit read before anything is written: one that holds no id, or another one than scanned, is
// refused; the strict port sees the EEPROM read and nothing else.
TEST(DeviceSession, AUnitWithoutItsIdIsRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::string held;  // the EEPROM bytes at the id's place
    std::string scanned;
    std::string reason;
  };
  const Case cases[] = {
      {"another unit", std::string("SN-2\0\0\0\0", 8), "SN-1",
       "the unit holds unit id SN-2, not SN-1 as scanned: nothing was written"},
      {"an erased field", std::string(8, '\xFF'), "SN-1",
       "the unit holds no unit id at EEPROM 0x100, 8 bytes: nothing was written"},
      {"no id, none scanned", std::string(8, '\0'), "",
       "the unit holds no unit id at EEPROM 0x100, 8 bytes: nothing was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Update u;
    ExpectedPort port;
    Host host;
    ReadIdFirst(u, port, host, c.held);
    host.scanned = c.scanned;
    DeviceSession session(u.request, host, port);
    const SessionReport& report = RunToEnd(session);
    EXPECT_EQ(report.result, SessionResult::Refused);
    EXPECT_EQ(report.reasons, std::vector<std::string>{c.reason});
    EXPECT_FALSE(report.began_writing);
    const production::RunRecord r = RecordOf(report, u.request);
    EXPECT_EQ(r.result, SessionResult::Refused);
    EXPECT_EQ(r.exit, production::kExitFailed);
    EXPECT_TRUE(r.recovery.empty()) << r.recovery;
  }
}

// The unit's own bytes are made with the id read from it, whatever was scanned (here nothing):
// the strict port sees "S/N SN-7" written after the EEPROM file's fields, and read back.
TEST(DeviceSession, TheUnitsOwnBytesHoldTheIdReadFromIt) {
  Update u;
  const std::string text("S/N SN-7\0\0\0\0", 12);
  u.unit = {{0x120, std::vector<uint8_t>(text.begin(), text.end())}};
  ExpectedPort port;
  Host host;
  ReadIdFirst(u, port, host, std::string("SN-7\0\0\0\0", 8));
  u.Script(port);
  host.o.unit_bytes = {{0x120, 12, true, "S/N {unit_id}", {}}};
  DeviceSession session(u.request, host, port);
  const SessionReport& report = RunToEnd(session);
  EXPECT_EQ(report.result, SessionResult::Ok) << host.log();
  ASSERT_EQ(report.unit_bytes.size(), 1u);
  EXPECT_EQ(report.unit_bytes[0].bytes, u.unit[0].bytes);
}

// A whole update of the unit whose id was scanned: the report and its record hold what the
// device was read back as, the flash whole and the EEPROM's two fields, digested as such.
TEST(DeviceSession, AnUpdateRecordsWhatTheDeviceHolds) {
  Update u;
  ExpectedPort port;
  Host host;
  ReadIdFirst(u, port, host, std::string("SN-7\0\xFF\xFF\xFF", 8));
  u.Script(port);
  host.scanned = "SN-7";
  DeviceSession session(u.request, host, port);
  const SessionReport& report = RunToEnd(session);
  EXPECT_EQ(report.result, SessionResult::Ok) << host.log();
  EXPECT_EQ(report.unit_id, "SN-7");
  EXPECT_TRUE(report.began_writing);
  EXPECT_EQ(report.pages_written, static_cast<int>(FlashPageCount));
  EXPECT_EQ(report.device_flash, u.flash);
  EXPECT_EQ(report.device_eeprom, u.Fields());

  const production::RunRecord r = RecordOf(report, u.request);
  EXPECT_EQ(r.result, SessionResult::Ok);
  EXPECT_EQ(r.exit, production::kExitOk);
  EXPECT_EQ(r.unit_id, "SN-7");
  EXPECT_EQ(r.device_flash_sha256, Sha256Hex(u.flash));
  EXPECT_EQ(r.device_eeprom_sha256, Sha256Hex(u.Fields()));
  EXPECT_EQ(r.pages_written, static_cast<int>(FlashPageCount));
  EXPECT_TRUE(r.recovery.empty());
  EXPECT_NE(host.log().find(std::string(kFakePort) + ": Connecting...  OK!\r\n"), std::string::npos)
      << host.log();
}

// A failure once writing began, in the flash or the EEPROM, leaves a unit that is no longer as
// it was: the record says how to bring it back. The pages written are those confirmed.
TEST(DeviceSession, AFailureAfterWritingBeganSaysHowToRecover) {
  struct Case {
    const char* name;
    Update::FailAt fail;
    bool only_changed;
    const char* phase;
    int pages_written;
  };
  const Case cases[] = {
      {"a flash page", Update::FailAt::FlashPage10, false, "writing_flash", 10},
      {"an EEPROM field", Update::FailAt::EepromWrite, false, "writing_eeprom", 512},
      {"the EEPROM's verify", Update::FailAt::EepromVerify, false, "verifying_eeprom", 512},
      {"an EEPROM field, no page changed", Update::FailAt::EepromWrite, true, "writing_eeprom", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Update u;
    u.request.only_changed = c.only_changed;
    ExpectedPort port;
    port.ExpectSession(kFakePort);
    u.Script(port, c.fail);
    Host host;
    DeviceSession session(u.request, host, port);
    const SessionReport& report = RunToEnd(session);
    EXPECT_EQ(report.result, SessionResult::Failed);
    EXPECT_TRUE(report.began_writing);
    const production::RunRecord r = RecordOf(report, u.request);
    EXPECT_EQ(r.result, SessionResult::Failed);
    EXPECT_EQ(r.phase, c.phase);
    EXPECT_EQ(r.pages_written, c.pages_written);
    EXPECT_NE(r.recovery.find("run the update again"), std::string::npos) << r.recovery;
    EXPECT_FALSE(r.reason.empty());
  }
}

// A stop in each phase ends the run at the next command boundary, nothing more sent: the record
// names the phase and tells how to recover exactly when writing had begun.
TEST(DeviceSession, AStopInEachPhaseEndsAtACommandAndSaysWhatItLeft) {
  struct Case {
    size_t at;  // the command the stop comes with
    const char* phase;
    bool began_writing;
  };
  const Case cases[] = {
      {1, "reading_unit_id", false},    {5, "writing_flash", true},
      {600, "verifying_flash", true},   {1026, "writing_eeprom", true},
      {1028, "verifying_eeprom", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    Update u;
    ExpectedPort port;
    Host host;
    ReadIdFirst(u, port, host, std::string("SN-7\0\0\0\0", 8));
    u.Script(port);
    port.on_command = [&](size_t n) {
      if (n != c.at) return;
      host.stop = true;
      port.script.clear();  // nothing more may be sent
    };
    DeviceSession session(u.request, host, port);
    const SessionReport& report = RunToEnd(session);
    EXPECT_EQ(report.result, SessionResult::Stopped);
    EXPECT_EQ(report.began_writing, c.began_writing);
    const production::RunRecord r = RecordOf(report, u.request);
    EXPECT_EQ(r.result, SessionResult::Stopped);
    EXPECT_EQ(r.phase, c.phase);
    // The stop came while the reply was already there: between two commands.
    EXPECT_EQ(r.stop_in_flight, InFlight::None);
    EXPECT_EQ(r.recovery.empty(), !c.began_writing) << r.recovery;
  }
}

}  // namespace
}  // namespace kelvo
