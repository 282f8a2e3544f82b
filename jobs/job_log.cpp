#include "jobs/job_log.h"

#include <cstdio>
#include <cstring>

#include "link/printable.h"

namespace kelvo {

void LogMismatch(JobHost& host, const uint8_t* sent, const uint8_t* read,
                 std::initializer_list<ByteRange> ranges, int list_up_to) {
  host.AppendLog(kFailedText);
  uint32_t first = 0;
  uint32_t count = 0;
  std::string listed;
  for (const ByteRange& range : ranges) {
    for (uint32_t at = range.from; at < range.from + range.length; ++at) {
      if (sent[at] == read[at]) continue;
      if (count == 0) first = at;
      if (static_cast<int>(count) < list_up_to) {
        char address[16];
        std::snprintf(address, sizeof address, "%s0x%05X", listed.empty() ? "" : ", ", at);
        listed += address;
      }
      ++count;
    }
  }
  char why[160];
  std::snprintf(why, sizeof why,
                "verify: first difference at 0x%05X (device 0x%02X, file 0x%02X); %u %s", first,
                read[first], sent[first], count, count == 1 ? "byte differs" : "bytes differ");
  std::string text = why;
  if (!listed.empty()) {
    text += "; differing addresses: " + listed;
    if (static_cast<int>(count) > list_up_to) text += ", ...";
  }
  host.Explain(text);
}

Comparison ReadBackFlash(JobHost& host, Bootloader& boot, const uint8_t* image, uint8_t* readback,
                         int list_up_to) {
  if (!ForEachFlashPage(host, boot, [&](uint16_t page, uint32_t at) {
        return boot.ReadFlashPage(page, readback + at);
      })) {
    return Comparison::Failed;
  }
  if (std::memcmp(image, readback, FlashSize) != 0) {
    LogMismatch(host, image, readback, {{0, FlashSize}}, list_up_to);
    return Comparison::Differs;
  }
  host.AppendLog(kOkText);
  return Comparison::Equal;
}

namespace {

bool LoadFile(JobHost& host, PathBox box, const std::string& path, uint32_t capacity,
              uint8_t* image) {
  uint32_t size = capacity;
  HexLoadInfo info;
  const HexResult result = host.LoadHexFile(box, path, size, image, &info);
  const bool no_data = !IsHexError(result) && !info.loaded_data;
  // An Ok without data ends the step's own line with the error; a warning keeps its text and
  // the error follows on a line of its own.
  host.AppendLog(result == HexResult::Ok && no_data ? kNoDataText : HexResultText(result));
  if (IsHexError(result)) {
    std::string why = Printable(path);
    if (info.line > 0) why += ":" + std::to_string(info.line);
    const std::string_view text = HexResultText(result);
    host.Explain(why + ":" + std::string(text.substr(0, text.size() - 2)));
    return false;
  }
  if (no_data) {
    if (result != HexResult::Ok) host.AppendLog(kNoDataText.substr(1));
    host.Explain(Printable(path) +
                 ": holds no data (an empty file, or not Intel HEX); nothing was written");
    return false;
  }
  return true;
}

}  // namespace

bool LoadFlashFile(JobHost& host, uint8_t* image) {
  const std::string path = host.ReadPath(PathBox::Flash);
  host.AppendLog("Reading Flash File...");
  return LoadFile(host, PathBox::Flash, path, FlashSize, image);
}

bool LoadEepromFile(JobHost& host, uint8_t* image) {
  host.AppendLog("Reading EEPROM file...");
  return LoadFile(host, PathBox::Eeprom, host.ReadPath(PathBox::Eeprom), EepromSize, image);
}

}  // namespace kelvo
