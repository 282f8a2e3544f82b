#!/usr/bin/env python3
"""The record schema's rules between fields: a record that keeps them validates, and one that
breaks any of them is rejected, so that an import that trusts the schema takes no record that
contradicts itself.

Usage: record_rules_test.py SCHEMA
"""
import copy
import json
import sys
import unittest

import jsonschema

SCHEMA = json.load(open(sys.argv.pop(1), encoding="utf-8"))
DIGEST = "ab" * 32


def good():
    """An update that passed, as the tool writes it."""
    return {
        "record": 2, "id": "7d0c8e8a-2f4b-4b8e-9c61-2b5e0c4f9a13", "tool": "kelvo-flash 1.0",
        "host": "line-pc", "started": "2026-12-31T10:00:00.000Z",
        "ended": "2026-12-31T10:00:47.000Z", "seconds": 47.0, "mode": "update",
        "eeprom": "partial", "only_changed": False, "slot": "A", "port": "/dev/ttyUSB0",
        "by_id": None, "usb_serial": None, "unit_id": "SN-1", "result": "ok", "exit": 0,
        "phase": "resetting", "reason": "",
        "files": [{"role": "flash", "path": "flash.hex", "sha256": DIGEST},
                  {"role": "eeprom", "path": "eeprom.hex", "sha256": DIGEST}],
        "phases": [{"phase": "writing_flash", "result": "ok", "seconds": 40.0},
                   {"phase": "resetting", "result": "ok", "seconds": 0.0}],
        "pages_written": 512, "backup": None,
        "device": {"flash_sha256": DIGEST, "eeprom_sha256": DIGEST}, "unit_bytes": [],
        "recovery": None, "stop_in_flight": None, "attempt": 1, "previous": None,
        "operator": "Ann", "firmware": {"name": "kelvo", "version": "4.2.1",
                                        "flash_sha256": DIGEST, "eeprom_sha256": DIGEST},
        "station_file": {"path": "line.toml", "sha256": DIGEST}, "fields": {},
    }


def failed():
    r = good()
    r.update(result="failed", exit=1, phase="writing_flash", pages_written=39,
             reason="Writing Flash: write flash page 39 (0x04E00): no reply",
             recovery="switch the unit off and on, and run the update again")
    r["phases"] = [{"phase": "writing_flash", "result": "failed", "seconds": 3.0}]
    r["device"] = {"flash_sha256": None, "eeprom_sha256": None}
    return r


def refused():
    r = good()
    r.update(result="refused", exit=1, phase=None, pages_written=0, phases=[], attempt=None,
             reason="slot A is busy with unit SN-0")
    r["device"] = {"flash_sha256": None, "eeprom_sha256": None}
    return r


def restored():
    """A restore that wrote the unit's backup back."""
    r = good()
    r.update(mode="restore", eeprom="whole", attempt=None,
             previous="0b6f3a3e-9c1d-4e2a-8f7b-5d4c3b2a1f00")
    r["firmware"] = {"name": None, "version": None, "flash_sha256": DIGEST,
                     "eeprom_sha256": DIGEST}
    return r


def changed(original, **fields):
    r = copy.deepcopy(original)
    for path, value in fields.items():
        target = r
        keys = path.split("__")
        for key in keys[:-1]:
            target = target[int(key)] if isinstance(target, list) else target[key]
        target[keys[-1]] = value
    return r


class RecordRules(unittest.TestCase):
    def errors(self, record):
        return list(jsonschema.Draft202012Validator(SCHEMA).iter_errors(record))

    def test_records_that_keep_the_rules_validate(self):
        warned = changed(good(), exit=3, phases__0__result="warning")
        lost = changed(good(), exit=4)
        for name, record in (("ok", good()), ("failed", failed()), ("refused", refused()),
                             ("a forced warning", warned), ("the log lost it", lost),
                             ("a restore", restored()),
                             ("a refused restore", changed(refused(), mode="restore",
                                                           eeprom="whole"))):
            with self.subTest(name):
                self.assertEqual(self.errors(record), [])

    def test_a_record_that_breaks_a_rule_is_rejected(self):
        cases = [
            ("ok with exit 1", changed(good(), exit=1)),
            ("ok with a reason", changed(good(), reason="it failed")),
            ("ok without the device's flash digest", changed(good(), device__flash_sha256=None)),
            ("ok without the device's EEPROM digest",
             changed(good(), device__eeprom_sha256=None)),
            ("ok with a failed phase", changed(good(), phases__0__result="failed")),
            ("exit 3 without a warning phase", changed(good(), exit=3)),
            ("failed with exit 0", changed(failed(), exit=0)),
            ("failed without a reason", changed(failed(), reason="")),
            ("failed after writing began, without recovery", changed(failed(), recovery=None)),
            ("refused with a device digest", changed(refused(), device__flash_sha256=DIGEST)),
            ("refused counted as an attempt", changed(refused(), attempt=1)),
            ("refused with exit 0", changed(refused(), exit=0)),
            ("a restore counted as an attempt", changed(restored(), attempt=2)),
            ("a restore that names no failed record", changed(restored(), previous=None)),
            ("a restore of part of the EEPROM", changed(restored(), eeprom="partial")),
            ("a restore that took a backup of its own",
             changed(restored(), backup={"flash": {"path": "b", "sha256": DIGEST},
                                         "eeprom": {"path": "c", "sha256": DIGEST},
                                         "phases": []})),
            ("an id that is no UUID", changed(good(), id="1")),
            ("version 1", changed(good(), record=1)),
        ]
        for name, record in cases:
            with self.subTest(name):
                self.assertNotEqual(self.errors(record), [], name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
