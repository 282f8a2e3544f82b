// The jobs against a port that expects every exchange: what a job sends, and that it sends
// nothing else.
#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include <memory>

#include "hex/hex_file.h"
#include "tests/support/fakes.h"
#include "tests/support/files.h"

namespace kelvo {
namespace {

using test::ExpectedPort;
using test::RecordingHost;
using Bytes = std::vector<uint8_t>;

// The two files of a job and what the device holds.
struct Unit {
  // The files land here when Host() runs. The paths it hands out point into this directory, so a
  // test keeps its Unit as long as the host is in use.
  test::TempDir dir;
  Bytes flash = test::MakeImage(FlashSize, 21);
  Bytes eeprom = test::MakeImage(EepromSize, 22);
  // The device starts out equal to the files. A test makes a difference by changing device_flash
  // or device_eeprom, and the file images stay as the reference. These members are initialised
  // from the two above, so they have to be declared after them.
  Bytes device_flash = flash;
  Bytes device_eeprom = eeprom;

  // The files are written from flash and eeprom as they are at this call; a later change to either
  // image does not reach them.
  RecordingHost Host(JobKind kind) {
    WriteHexFile(flash.data(), dir.File("flash.hex"), FlashSize);
    WriteHexFile(eeprom.data(), dir.File("eeprom.hex"), EepromSize);
    RecordingHost host;
    host.write_to_mcu = kind == JobKind::Update;
    host.flash_path = dir.File("flash.hex");
    host.eeprom_path = dir.File("eeprom.hex");
    return host;
  }
  // Expects one read a page, in rising page order, answered with what the device holds rather than
  // with the file's bytes.
  void ExpectFlashRead(ExpectedPort& port) const {
    for (uint16_t page = 0; page < FlashPageCount; ++page) {
      port.ExpectReadPage(page, device_flash.data() + page * FlashPageSize);
    }
  }
  // Expects reads of just the ranges in PartialEepromFields, in table order. A device_eeprom byte
  // outside them is not part of these exchanges, so changing it would go unnoticed.
  void ExpectFieldsRead(ExpectedPort& port) const {
    for (const EepromField& f : PartialEepromFields) {
      port.ExpectReadEeprom(f.address, f.length, device_eeprom.data() + f.address);
    }
  }
};

// Keeps the order of the events, so size() is the number of phases that ended and back() is the
// last of them.
std::vector<PhaseEnded> Ends(const RecordingHost& host) {
  std::vector<PhaseEnded> ends;
  for (const JobEvent& e : host.events) {
    if (const auto* end = std::get_if<PhaseEnded>(&e)) ends.push_back(*end);
  }
  return ends;
}

// The result points into host.events, so it is good only while the host lives and its list is
// unchanged. Null means that the phase did not fail, or that its first failure carries facts other
// than a Mismatch.
const Mismatch* FirstMismatch(const RecordingHost& host, Phase phase) {
  for (const JobEvent& e : host.events) {
    if (const auto* failed = std::get_if<JobFailed>(&e); failed && failed->phase == phase) {
      return std::get_if<Mismatch>(&failed->facts);
    }
  }
  return nullptr;
}

JobRequest Request(RecordingHost& host, JobKind kind) {
  JobRequest r = host.Request();
  r.kind = kind;
  return r;
}

TEST(VerifyJob, ReadsBothMemoriesAndWritesNothing) {
  Unit u;
  RecordingHost host = u.Host(JobKind::Verify);
  ExpectedPort port;
  u.ExpectFlashRead(port);
  u.ExpectFieldsRead(port);
  auto buffers = std::make_unique<JobBuffers>();
  RunVerifyJob(host, Request(host, JobKind::Verify), port, *buffers);
  const auto ends = Ends(host);
  // The count is asserted before the outcomes because the loop below would pass on an empty list.
  ASSERT_EQ(ends.size(), 4u);
  for (const PhaseEnded& end : ends) EXPECT_EQ(end.outcome, PhaseOutcome::Ok);
  EXPECT_TRUE(host.reasons.empty());
}

TEST(VerifyJob, ListsDifferencesInBothMemories) {
  Unit u;
  // Offset 1543 is byte 7 of page 3; 400 * 512 = 204800 is the first byte of page 400 and does not
  // fit in 16 bits. XOR with a nonzero value changes the byte whatever the image holds there.
  u.device_flash[3 * 512 + 7] ^= 0x5A;
  u.device_flash[400 * 512] ^= 0x01;
  u.device_eeprom[15] ^= 0xFF;
  RecordingHost host = u.Host(JobKind::Verify);
  ExpectedPort port;
  u.ExpectFlashRead(port);
  u.ExpectFieldsRead(port);  // a flash that differs does not end the comparison
  auto buffers = std::make_unique<JobBuffers>();
  RunVerifyJob(host, Request(host, JobKind::Verify), port, *buffers);

  const Mismatch* flash = FirstMismatch(host, Phase::VerifyingFlash);
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->first, 3u * 512 + 7);
  EXPECT_EQ(flash->count, 2u);
  EXPECT_EQ(flash->listed, (std::vector<uint32_t>{3 * 512 + 7, 400 * 512}));
  // The two values differ by the 0x5A flipped above, so a report with device and file swapped
  // would fail here.
  EXPECT_EQ(flash->device, u.device_flash[3 * 512 + 7]);
  EXPECT_EQ(flash->file, u.flash[3 * 512 + 7]);
  const Mismatch* eeprom = FirstMismatch(host, Phase::VerifyingEeprom);
  ASSERT_NE(eeprom, nullptr);
  EXPECT_EQ(eeprom->first, 15u);
  EXPECT_EQ(eeprom->count, 1u);
}

// The EEPROM ranges asked for are read, split where they cross a 32-byte block, and come back
// as owned bytes, one event a range in the request's order; nothing is written.
TEST(EepromBytesJob, ReadsTheRangesAskedForAndSendsTheirBytes) {
  Bytes device = test::MakeImage(EepromSize, 23);
  RecordingHost host;
  ExpectedPort port;
  // 0x100 to 0x107 lies within the block 0x100 to 0x11F, so the first range takes one read.
  port.ExpectReadEeprom(0x100, 8, device.data() + 0x100);
  port.ExpectReadEeprom(0x1F8, 8, device.data() + 0x1F8);  // crosses into the next block
  port.ExpectReadEeprom(0x200, 4, device.data() + 0x200);
  JobRequest request;
  request.kind = JobKind::ReadEepromBytes;
  // The second range ends at 0x203. Its first block ends at 0x1FF, which leaves 8 bytes there and
  // 4 from 0x200.
  request.eeprom_ranges = {{0x100, 8}, {0x1F8, 12}};
  auto buffers = std::make_unique<JobBuffers>();
  RunEepromBytesJob(host, request, port, *buffers);
  std::vector<EepromBytesRead> read;
  for (const JobEvent& e : host.events) {
    if (const auto* r = std::get_if<EepromBytesRead>(&e)) read.push_back(*r);
  }
  // Three reads give two events: the 8 and 4 bytes of the split range are joined again into 12.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].address, 0x100);
  EXPECT_EQ(read[0].bytes, Bytes(device.begin() + 0x100, device.begin() + 0x108));
  EXPECT_EQ(read[1].address, 0x1F8);
  EXPECT_EQ(read[1].bytes, Bytes(device.begin() + 0x1F8, device.begin() + 0x204));
  const auto ends = Ends(host);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].phase, Phase::ReadingEepromBytes);
  EXPECT_EQ(ends[0].outcome, PhaseOutcome::Ok);
}

// Only the pages that differ are written and read back; an unchanged image costs one read of
// the flash.
TEST(UpdateJob, OnlyChangedPagesAreWrittenAndReadBack) {
  // The empty case adds no page write and no read-back below, yet the EEPROM exchanges and the
  // reset are still expected.
  const std::vector<uint16_t> cases[] = {{0, 17, 511}, {}};
  for (const std::vector<uint16_t>& changed : cases) {
    Unit u;
    // One flipped bit is enough to make a page count as changed. It is flipped on the device's
    // side, so the file's page is what has to be written.
    for (uint16_t page : changed) u.device_flash[page * 512 + 100] ^= 0x80;
    RecordingHost host = u.Host(JobKind::Update);
    ExpectedPort port;
    u.ExpectFlashRead(port);
    for (uint16_t page : changed) port.ExpectWritePage(page, u.flash.data() + page * 512);
    // The read-backs come after the last page write, not between the writes. They answer with the
    // file's bytes, since by then the device holds the new page.
    for (uint16_t page : changed) port.ExpectReadPage(page, u.flash.data() + page * 512);
    // The fields are written although device_eeprom already equals the file: only_changed_pages
    // spares flash pages, not EEPROM.
    for (const EepromField& f : PartialEepromFields) {
      port.ExpectWriteEeprom(f.address, f.length, u.eeprom.data() + f.address);
    }
    u.ExpectFieldsRead(port);
    port.ExpectReset();
    auto buffers = std::make_unique<JobBuffers>();
    JobRequest request = Request(host, JobKind::Update);
    request.only_changed_pages = true;
    RunUpdateJob(host, request, port, *buffers);
    EXPECT_TRUE(host.reasons.empty());
    // A start value that matches neither case (3 pages or 0), so a job that sends no FlashWritten
    // event fails even when nothing changed.
    unsigned pages = 99;
    for (const JobEvent& e : host.events) {
      if (const auto* written = std::get_if<FlashWritten>(&e)) pages = written->pages;
    }
    EXPECT_EQ(pages, changed.size());
    EXPECT_EQ(Ends(host).back().phase, Phase::Resetting);
    EXPECT_EQ(Ends(host).back().outcome, PhaseOutcome::Ok);
  }
}

// A file that loads no data would erase the device and verify as Ok: not one byte is sent, for
// any of the jobs that read files (the strict port fails on any write).
TEST(Jobs, FileWithoutDataSendsNoByte) {
  for (const JobKind kind : {JobKind::Update, JobKind::Verify}) {
    // An empty file, a lone Intel HEX end-of-file record, and text that is not HEX at all.
    for (const char* text : {"", ":00000001FF\n", "<html>404</html>\n"}) {
      Unit u;
      RecordingHost host = u.Host(kind);
      // Replaces the good flash file that Host() wrote. The EEPROM file stays valid, so the job
      // has to end because of the flash file alone.
      test::WriteText(host.flash_path, text);
      ExpectedPort port;
      auto buffers = std::make_unique<JobBuffers>();
      const JobRequest request = Request(host, kind);
      if (kind == JobKind::Update) {
        RunUpdateJob(host, request, port, *buffers);
      } else {
        RunVerifyJob(host, request, port, *buffers);
      }
      // A single ended phase shows that the job did not go on to the EEPROM file.
      ASSERT_EQ(Ends(host).size(), 1u) << text;
      EXPECT_EQ(Ends(host)[0].outcome, PhaseOutcome::NoData) << text;
    }
  }
}

TEST(JobThread, DiscardsStaleInputFirst) {
  RecordingHost host;
  // With no file to open the job has nothing to exchange, which leaves the discard as the one
  // thing the port sees.
  host.flash_path = "/nonexistent.hex";
  ExpectedPort port;
  // The port clears this flag when its input is discarded, so finding it still set below means
  // that no discard came.
  port.expect_discard = true;
  auto buffers = std::make_unique<JobBuffers>();
  EXPECT_EQ(JobThreadProc(host, port, *buffers), 0u);
  EXPECT_FALSE(port.expect_discard) << "the job thread discarded nothing";
}

}  // namespace
}  // namespace kelvo
