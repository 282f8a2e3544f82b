#!/usr/bin/env python3
"""Many stations, one place: two stations' records reach one file through rsyslog, as
docs/station.md shows it (the example configurations in docs/examples), each record exactly
once and as the station wrote it, across a restart of the line PC's rsyslog.

Usage: records_shipping_test.py KELVO_FLASH KELVO_SIM EXAMPLES_DIR RSYSLOGD
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import processes  # noqa: E402

FLASH, SIM, EXAMPLES, RSYSLOGD = sys.argv[1:5]
del sys.argv[1:5]
WAIT = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rsyslog:
    """rsyslogd in the foreground with one of the example configurations, its paths moved into
    the test's folder."""

    def __init__(self, folder, example, name, port):
        with open(os.path.join(EXAMPLES, example)) as f:
            conf = f.read()
        spool = os.path.join(folder, "spool-" + name)
        os.makedirs(spool, exist_ok=True)
        for old, new in (("/var/spool/rsyslog", spool),
                         ("/var/log/kelvo", os.path.join(folder, "logs")),
                         ("/srv/kelvo/records.jsonl", os.path.join(folder, "central.jsonl")),
                         ("records.example", "127.0.0.1"), ('port="10514"', f'port="{port}"'),
                         ('input(type="imtcp"', 'input(type="imtcp" address="127.0.0.1"')):
            conf = conf.replace(old, new)
        self.conf = os.path.join(folder, name + ".conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.pid = os.path.join(folder, name + ".pid")
        self.out = os.path.join(folder, name + ".out")
        self.start()

    def start(self):
        with open(self.out, "a") as out:
            self.proc = subprocess.Popen([RSYSLOGD, "-n", "-f", self.conf, "-i", self.pid],
                                         stdout=out, stderr=subprocess.STDOUT)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(WAIT)


def Sim(*args):
    return processes.Sim(SIM, *args)


def station(folder, name, slots, scans):
    """A station run from its file to the end of its input; its records in logs/NAME.jsonl."""
    lines = ['flash = "flash.hex"', 'eeprom = "eeprom.hex"', f'log = "logs/{name}.jsonl"',
             'wait-s = 20', 'progress = "none"', "[record]", f'station = "{name}"']
    for slot, port in slots:
        lines += ["[[slot]]", f'name = "{slot}"', f'port = "{port}"']
    config = os.path.join(folder, name + ".toml")
    with open(config, "w") as f:
        f.write("\n".join(lines) + "\n")
    return subprocess.run([FLASH, "station", "--config", config], input="".join(
        s + "\n" for s in scans), text=True, capture_output=True, timeout=120)


class RecordsShipping(unittest.TestCase):
    def test_two_stations_records_reach_one_file_exactly_once(self):
        folder = tempfile.mkdtemp(prefix="kelvo-ship-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(os.path.join(folder, "logs"))
        for name, size in (("flash", 262144), ("eeprom", 4096)):
            raw = os.path.join(folder, name + ".bin")
            with open(raw, "wb") as f:
                f.write(os.urandom(size))
            subprocess.run([FLASH, "bin2hex", raw, os.path.join(folder, name + ".hex")],
                           check=True, stdout=subprocess.DEVNULL)
        port = free_port()
        central = Rsyslog(folder, "rsyslog-central.conf", "central", port)
        line = Rsyslog(folder, "rsyslog-line-pc.conf", "line", port)
        sims = [Sim(), Sim("--fail-at", "40"), Sim()]
        try:
            # Station 1: a pass, a failure with its reason, a refused scan.
            one = station(folder, "station-1", [("A", sims[0].path), ("B", sims[1].path)],
                          ["A SN-1", "B SN-2", "Z SN-3"])
            self.assertEqual(one.returncode, 1, one.stderr)
            two = station(folder, "station-2", [("A", sims[2].path)], ["SN-4"])
            self.assertEqual(two.returncode, 0, two.stderr)
            # The line PC's rsyslog restarts; the station goes on meanwhile.
            line.stop()
            again = station(folder, "station-2", [("A", sims[2].path)], ["SN-5"])
            self.assertEqual(again.returncode, 0, again.stderr)
            line.start()

            written = []
            for name in ("station-1", "station-2"):
                with open(os.path.join(folder, "logs", name + ".jsonl")) as f:
                    written += f.read().splitlines()
            self.assertEqual(len(written), 5)
            shipped = []
            end = time.time() + WAIT
            while time.time() < end and len(shipped) < len(written):
                time.sleep(0.2)
                try:
                    with open(os.path.join(folder, "central.jsonl")) as f:
                        shipped = f.read().splitlines()
                except FileNotFoundError:
                    pass
            time.sleep(1)  # anything sent twice would come now
            with open(os.path.join(folder, "central.jsonl")) as f:
                shipped = f.read().splitlines()
        finally:
            for sim in sims:
                sim.stop()
            line.stop()
            central.stop()
        ids = [json.loads(record)["id"] for record in shipped]
        self.assertEqual(len(ids), len(set(ids)), "a record arrived twice")
        self.assertEqual(sorted(shipped), sorted(written), "each record once, as written")
        stations = {json.loads(r)["fields"]["station"] for r in shipped}
        self.assertEqual(stations, {"station-1", "station-2"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
