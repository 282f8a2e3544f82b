/*
 * Turns the options of a run into what a device session takes, and counts the bytes that moves on
 * the line. MakeRequest builds the request; WireBytes sizes it together with the options, since
 * the request alone may not hold its per-unit bytes. RestoreOptions rewrites a run's options so
 * that the other two can serve a restore unchanged.
 */
#include "production/run_plan.h"

#include "jobs/jobs.h"

namespace kelvo::production {

uint32_t WireBytes(const RunOptions& o, const DeviceRequest& r) {
  std::vector<UnitBytes> unit_bytes;
  if (r.kind != JobKind::Readout) {
    // Taken from o, not from r: with unit_id_from set, MakeRequest leaves r.unit_bytes empty. Only
    // address and length count here, so the bytes themselves are zeros.
    for (const EepromPut& put : o.unit_bytes)
      unit_bytes.push_back({put.address, std::vector<uint8_t>(put.length)});
  }
  return JobWireBytes(r.kind, r.all_eeprom, unit_bytes) +
         (r.backup_flash_path.empty() ? 0 : JobWireBytes(JobKind::Readout, true));
}

DeviceRequest MakeRequest(const RunOptions& o, JobKind kind, const std::string& port,
                          const std::string& unit_id, const CheckedInputs& inputs,
                          const BackupFiles* backup) {
  DeviceRequest request;
  request.port = port;
  request.kind = kind;
  request.all_eeprom = o.all_eeprom;
  request.only_changed = o.only_changed;
  request.flash_path = o.flash;
  request.eeprom_path = o.eeprom;
  request.flash_text = inputs.flash_text;
  request.eeprom_text = inputs.eeprom_text;
  if (backup) {
    request.backup_flash_path = backup->flash;
    request.backup_eeprom_path = backup->eeprom;
  }
  if (o.unit_id_from.length > 0) {
    request.read_first = {o.unit_id_from};
  } else if (kind != JobKind::Readout) {
    for (const EepromPut& put : o.unit_bytes) {
      Fault why;  // CheckUnitId saw them fit
      if (auto bytes = MakeUnitBytes(put, unit_id, why)) request.unit_bytes.push_back(*bytes);
    }
  }
  request.wait_s = o.wait_s;
  request.wait_for_port = o.wait_for_port;
  request.silence_ms = o.timeout_ms;
  return request;
}

RunOptions RestoreOptions(const RunOptions& o, const Restorable& backup) {
  RunOptions r = o;
  r.flash = backup.flash.path;
  r.eeprom = backup.eeprom.path;
  r.flash_sha256 = backup.flash.sha256;
  r.eeprom_sha256 = backup.eeprom.sha256;
  r.firmware_name.clear();
  r.firmware_version.clear();
  r.all_eeprom = true;
  r.only_changed = false;
  r.force = false;
  r.backup_dir.clear();
  r.unit_bytes.clear();
  // A non-empty restore_of is what makes MakeRecord mark the record as a restore and name the
  // failed run as its previous one.
  r.restore_of = backup.failed_id;
  return r;
}

}  // namespace kelvo::production
