#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "hex/hex_file.h"
#include "jobs/device_session.h"
#include "tests/support/fakes.h"
#include "tests/support/files.h"

namespace kelvo::test {

// The path a fake port stands for.
inline constexpr char kFakePort[] = "/dev/ttyFAKE0";

// An update's two files and the request for them.
struct Update {
  std::vector<uint8_t> flash = test::MakeImage(FlashSize, 41);
  std::vector<uint8_t> eeprom = test::MakeImage(EepromSize, 42);
  DeviceRequest request;
  // The unit's own bytes the update is to write after the EEPROM file's fields.
  std::vector<UnitBytes> unit;
  Update() {
    request.port = kFakePort;
    request.kind = JobKind::Update;
    const std::string flash_text = HexText(flash.data(), FlashSize);
    const std::string eeprom_text = HexText(eeprom.data(), EepromSize);
    request.flash_text.assign(flash_text.begin(), flash_text.end());
    request.eeprom_text.assign(eeprom_text.begin(), eeprom_text.end());
  }
  // The device as the update's commands find it, up to and including the step that fails.
  // only_changed: the device holds the image's flash already, so no page is written.
  enum class FailAt { Nothing, FlashPage10, EepromWrite, EepromVerify };
  void Script(ExpectedPort& port, FailAt fail = FailAt::Nothing) const {
    auto wrong_reply = [&port] { port.script.back().reply.back() ^= 0xFF; };
    if (request.only_changed) {
      for (uint16_t page = 0; page < FlashPageCount; ++page) {
        port.ExpectReadPage(page, flash.data() + page * FlashPageSize);
      }
    }
    for (uint16_t page = 0; page < FlashPageCount && !request.only_changed; ++page) {
      port.ExpectWritePage(page, flash.data() + page * FlashPageSize);
      if (fail == FailAt::FlashPage10 && page == 10) return wrong_reply();
    }
    for (uint16_t page = 0; page < FlashPageCount && !request.only_changed; ++page) {
      port.ExpectReadPage(page, flash.data() + page * FlashPageSize);
    }
    // The whole EEPROM block by block, or its two fields and the unit's own bytes (each within
    // one block here).
    std::vector<EepromField> fields(std::begin(PartialEepromFields), std::end(PartialEepromFields));
    std::vector<uint8_t> image = eeprom;
    for (const UnitBytes& u : unit) {
      fields.push_back({u.address, static_cast<uint16_t>(u.bytes.size())});
      std::copy(u.bytes.begin(), u.bytes.end(), image.begin() + u.address);
    }
    if (request.all_eeprom) {
      fields.clear();
      for (uint16_t at = 0; at < EepromSize; at += EepromBlockSize) {
        fields.push_back({at, static_cast<uint16_t>(EepromBlockSize)});
      }
    }
    for (const EepromField& f : fields) {
      port.ExpectWriteEeprom(f.address, f.length, image.data() + f.address);
      if (fail == FailAt::EepromWrite) return wrong_reply();
    }
    for (const EepromField& f : fields) {
      port.ExpectReadEeprom(f.address, f.length, image.data() + f.address);
      if (fail == FailAt::EepromVerify) return wrong_reply();
    }
    port.ExpectReset();
  }
  // The EEPROM bytes an update writes and compares: its two fields.
  std::vector<uint8_t> Fields() const {
    std::vector<uint8_t> bytes;
    for (const EepromField& f : PartialEepromFields) {
      bytes.insert(bytes.end(), eeprom.begin() + f.address, eeprom.begin() + f.address + f.length);
    }
    return bytes;
  }
};

}  // namespace kelvo::test
