#!/usr/bin/env python3
"""The operator's page served by kelvo-flash.exe under Wine, in headless Chromium on Linux: the
tiles, a scan to pass, a failure with its reason, another site's request and a foreign Host
refused, a second station on the same port refused, no page beyond loopback without a token,
and the port freed when the shift ends.

Usage: page_exe_test.py KELVO_FLASH_EXE NATIVE_KELVO_FLASH NATIVE_KELVO_SIM
Needs WINEPREFIX (and the quiet Wine settings) from scripts/test-windows.
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "page"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from browser import browser  # noqa: E402
from processes import request  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

EXE, FLASH, SIM = sys.argv[1:4]
del sys.argv[1:4]
WINE = "/usr/lib/wine/wine64"
WAIT = 60


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Sim:
    """A simulated instrument that Wine reaches as COMn."""

    def __init__(self, com, *args):
        self.proc = subprocess.Popen([SIM, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        path = self.proc.stdout.readline().strip()
        link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", com.lower())
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(path, link)
        # Wine opens a port by its registered device first: the registry names it too.
        subprocess.run([WINE, "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", com, "/d", path,
                        "/f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class PageOnWindows(unittest.TestCase):
    def station(self, config, *more):
        err = open(os.path.join(self.folder, "station.err"), "w")
        proc = subprocess.Popen([WINE, EXE, "station", "--config", windows_path(config), *more],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err)
        return proc

    def test_the_page_served_by_the_exe(self):
        self.folder = tempfile.mkdtemp(prefix="kelvo-page-exe-")
        for name, size in (("flash", 262144), ("eeprom", 4096)):
            raw = os.path.join(self.folder, name + ".bin")
            with open(raw, "wb") as f:
                f.write(os.urandom(size))
            subprocess.run([FLASH, "bin2hex", raw, os.path.join(self.folder, name + ".hex")],
                           check=True, stdout=subprocess.DEVNULL)
        config = os.path.join(self.folder, "line.toml")
        with open(config, "w") as f:
            f.write('flash = "flash.hex"\neeprom = "eeprom.hex"\nlog = "runs.jsonl"\n'
                    'progress = "none"\n[[slot]]\nname = "A"\nport = "COM5"\n'
                    '[[slot]]\nname = "B"\nport = "COM6"\n')
        sims = [Sim("COM5"), Sim("COM6", "--fail-at", "40")]
        station = self.station(config, "--http", "127.0.0.1:0")
        driver = None
        try:
            url = None
            end = time.time() + WAIT
            while time.time() < end and station.poll() is None and not url:
                with open(os.path.join(self.folder, "station.err"), encoding="utf-8",
                          errors="replace") as f:
                    found = re.search(r"the operator's page: (http://[^/\s]+/)\?token=(\w+)",
                                      f.read())
                if found:
                    url, token = found.group(1), found.group(2)
                time.sleep(0.1)
            self.assertIsNotNone(url, "the station printed no page address")
            port = int(url.rsplit(":", 1)[1].strip("/"))

            driver = browser()
            driver.get(url + "?token=" + token)
            WebDriverWait(driver, WAIT).until(
                lambda d: len(d.find_elements(By.CSS_SELECTOR, "[data-slot]")) == 2)
            tile = lambda name: driver.find_element(By.CSS_SELECTOR, f'[data-slot="{name}"]')
            for name, unit in (("A", "SN-1"), ("B", "SN-2")):
                tile(name).find_element(By.CSS_SELECTOR, "input[name=unit]").send_keys(
                    unit + Keys.ENTER)
            WebDriverWait(driver, WAIT).until(lambda d: tile("A").get_attribute("data-state") == "pass")
            WebDriverWait(driver, WAIT).until(lambda d: tile("B").get_attribute("data-state") == "fail")
            reason = tile("B").find_element(By.CSS_SELECTOR, ".reason").text
            self.assertIn("Writing Flash: write flash page", reason)
            self.assertIn("wrong reply byte", reason)

            # Another Host, and another site's request with the token, are refused.
            status, _ = request(url + "api/slots", headers={"Host": "evil.example"}, timeout=20)
            self.assertEqual(status, 403)
            status, _ = request(url + "api/slots/A/start", "POST", {"unit": "SN-3"},
                                {"Authorization": "Bearer " + token,
                                 "Origin": "http://evil.example",
                                 "Content-Type": "application/json"})
            self.assertEqual(status, 403)
            # The port is this station's alone.
            other = subprocess.run([WINE, EXE, "station", "--config", windows_path(config),
                                    "--http", f"127.0.0.1:{port}"], stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(other.returncode, 1, other.stderr)
            self.assertIn(f"cannot listen on 127.0.0.1:{port}", other.stderr)
            # Beyond loopback, not without a token file.
            wide = subprocess.run([WINE, EXE, "station", "--config", windows_path(config),
                                   "--http", "0.0.0.0:0"], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(wide.returncode, 2, wide.stderr)
            self.assertIn("--http-token", wide.stderr)

            # The shift ends from the page: B's unit is left open, and the port is free again.
            driver.find_element(By.CSS_SELECTOR, "button[name=end-shift]").click()
            driver.switch_to.alert.accept()
            self.assertEqual(station.wait(WAIT), 1)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=5)
            with open(os.path.join(self.folder, "runs.jsonl")) as f:
                results = [json.loads(line)["result"] for line in f]
            self.assertEqual(sorted(results), ["failed", "ok"])
        finally:
            if driver:
                driver.quit()
            if station.poll() is None:
                station.kill()
                station.wait(10)
            station.stdin.close()
            for sim in sims:
                sim.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
