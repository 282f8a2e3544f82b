#!/usr/bin/env python3
"""The operator's page in a real browser (headless Chromium through chromedriver).

A station of two slots on simulated instruments serves its page; two browsers watch it. A unit
scanned into a tile goes waiting, running, pass; a slot whose instrument fails shows fail and the
reason; both browsers see the same; requests from another site or for another Host are refused;
a page on another address than loopback needs a token; a stopped station leaves no port open.

Usage: station_page_test.py KELVO_FLASH KELVO_SIM [--exe-runner wine]
"""
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from browser import browser

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import processes  # noqa: E402
from processes import request  # noqa: E402

FLASH, SIM = sys.argv[1], sys.argv[2]
WAIT = 30


def Sim(*args):
    return processes.Sim(SIM, *args)


def write_config(folder, slots, name="line.toml"):
    lines = ['flash = "flash.hex"', 'eeprom = "eeprom.hex"', 'log = "runs.jsonl"',
             'wait-s = 20', 'progress = "none"']
    for name, port in slots:
        lines += ["[[slot]]", f'name = "{name}"', f'port = "{port}"']
    config = os.path.join(folder, name)
    with open(config, "w") as f:
        f.write("\n".join(lines) + "\n")
    return config


class Station:
    """kelvo-flash station with its page; its stderr is read until the page's address."""

    def __init__(self, folder, slots, *more):
        config = write_config(folder, slots)
        self.err = os.path.join(folder, "station.err")
        with open(self.err, "w") as err:
            self.proc = subprocess.Popen(
                [FLASH, "station", "--config", config, *more], stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL, stderr=err)
        self.url = self.token = None
        end = time.time() + WAIT
        while time.time() < end and self.proc.poll() is None:
            found = re.search(r"the operator's page: (http://[^/\s]+/)\?token=(\w+)", self.said())
            if found:
                self.url, self.token = found.group(1), found.group(2)
                break
            time.sleep(0.05)

    def page(self):
        """The address the station printed: the page's, with its token."""
        return self.url + "?token=" + self.token

    def auth(self, headers=None):
        return {**(headers or {}), "Authorization": "Bearer " + self.token}

    def said(self):
        with open(self.err) as f:
            return f.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(WAIT)
        self.proc.stdin.close()
        return code


def make_files(folder):
    for name, size in (("flash", 262144), ("eeprom", 4096)):
        raw = os.path.join(folder, name + ".bin")
        with open(raw, "wb") as f:
            f.write(os.urandom(size))
        subprocess.run([FLASH, "bin2hex", raw, os.path.join(folder, name + ".hex")], check=True,
                       stdout=subprocess.DEVNULL)


# Records each tile's data-state as it changes, so that a state that lasts a moment is seen.
WATCH_STATES = """
window.seen = {};
for (const tile of document.querySelectorAll('[data-slot]')) {
  const name = tile.dataset.slot;
  window.seen[name] = [tile.dataset.state];
  new MutationObserver(() => {
    const list = window.seen[name];
    if (list[list.length - 1] !== tile.dataset.state) list.push(tile.dataset.state);
  }).observe(tile, {attributes: true, attributeFilter: ['data-state']});
}
"""


class StationPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kelvo-page-")
        make_files(cls.folder)

    def tile(self, driver, name):
        return driver.find_element(By.CSS_SELECTOR, f'[data-slot="{name}"]')

    def wait_state(self, driver, name, state):
        WebDriverWait(driver, WAIT).until(
            lambda d: self.tile(d, name).get_attribute("data-state") == state,
            f"slot {name} never became {state}")

    def scan(self, driver, name, unit):
        box = self.tile(driver, name).find_element(By.CSS_SELECTOR, "input[name=unit]")
        box.send_keys(unit + Keys.ENTER)

    def test_tiles_follow_the_units_in_two_browsers(self):
        good = Sim("--boot-delay", "1500")
        failing = Sim("--fail-at", "40")
        switched_off = Sim("--boot-delay", "60000")
        station = Station(self.folder,
                          [("A", good.path), ("B", failing.path), ("C", switched_off.path)],
                          "--http", "127.0.0.1:0")
        first = second = None
        try:
            self.assertIsNotNone(station.url, station.said())
            first = browser()
            first.get(station.page())
            WebDriverWait(first, WAIT).until(
                lambda d: len(d.find_elements(By.CSS_SELECTOR, "[data-slot]")) == 3)
            self.assertEqual(self.tile(first, "A").get_attribute("data-state"), "idle")
            first.execute_script(WATCH_STATES)

            # A scanned <b> stays text: no element is made of it.
            self.scan(first, "A", "<b>SN-1</b>")
            self.wait_state(first, "A", "pass")
            self.assertEqual(first.execute_script("return window.seen.A"),
                             ["idle", "waiting", "running", "pass"])
            unit = self.tile(first, "A").find_element(By.CSS_SELECTOR, ".unit-id")
            self.assertEqual(unit.text, "<b>SN-1</b>")
            self.assertEqual(unit.find_elements(By.TAG_NAME, "b"), [])

            self.scan(first, "B", "SN-2")
            self.wait_state(first, "B", "fail")
            reason = self.tile(first, "B").find_element(By.CSS_SELECTOR, ".reason").text
            self.assertIn("write flash page 39", reason)
            self.assertIn("FAIL", self.tile(first, "B").text)
            # Units, not attempts, with the unit still open listed by its reason.
            WebDriverWait(first, WAIT).until(
                lambda d: d.find_element(By.ID, "failed").text == "1")
            for key, value in (("units", "2"), ("passed", "1"), ("open", "1"),
                               ("attempts", "2"), ("first-pass-yield", "50 %"),
                               ("yield", "50 %")):
                self.assertEqual(first.find_element(By.ID, key).text, value, key)
            open_rows = first.find_elements(By.CSS_SELECTOR, "#open-list tr")
            self.assertEqual(len(open_rows), 1)
            self.assertIn("SN-2", open_rows[0].text)
            self.assertIn("write flash page 39", open_rows[0].text)
            self.assertIn("switch the unit off and on", open_rows[0].text)
            self.assertIn("units 1, passed 0, failed 1, open 1",
                          self.tile(first, "B").find_element(By.CSS_SELECTOR, ".counts").text)

            # A second browser sees the same tiles.
            second = browser()
            second.get(station.page())
            for name, state, unit_id in (("A", "pass", "<b>SN-1</b>"), ("B", "fail", "SN-2")):
                self.wait_state(second, name, state)
                self.assertEqual(
                    self.tile(second, name).find_element(By.CSS_SELECTOR, ".unit-id").text,
                    unit_id)
            # A busy slot refuses a second unit, and the tile says why, in both browsers.
            self.scan(second, "C", "SN-3")
            self.wait_state(first, "C", "waiting")
            self.scan(first, "C", "SN-4")
            for driver in (first, second):
                WebDriverWait(driver, WAIT).until(
                    lambda d: "REFUSED: slot C is busy with unit SN-3" in self.tile(
                        d, "C").find_element(By.CSS_SELECTOR, ".refusal").text)
            # A scan from the keyboard that names no slot shows in the station's header.
            station.proc.stdin.write(b"SN-5 SN-6 SN-7\n")
            station.proc.stdin.flush()
            WebDriverWait(second, WAIT).until(
                lambda d: "REFUSED: not one unit" in d.find_element(By.ID, "refusal").text)
            # Stop from the page: the unit ends stopped, in both browsers.
            self.tile(first, "C").find_element(By.CSS_SELECTOR, "button.stop").click()
            self.wait_state(first, "C", "stopped")
            self.wait_state(second, "C", "stopped")

            status, body = request(station.url + "api/slots")
            self.assertEqual(status, 200)
            board = json.loads(body)
            self.assertEqual([s["state"] for s in board["slots"]], ["pass", "fail", "stopped"])
            self.assertEqual(board["counts"]["units"], 3)  # the stopped unit is not passed
            self.assertAlmostEqual(board["counts"]["final_yield"], 1 / 3, places=3)
            self.assertEqual([u["unit_id"] for u in board["open_units"]], ["SN-2", "SN-3"])
            self.assertEqual(board["slots"][2]["counts"]["open"], 1)
            # What it runs: the files' digests, and that the station file pins none of them.
            self.assertFalse(board["firmware"]["pinned"])
            self.assertRegex(board["firmware"]["flash_sha256"], "^[0-9a-f]{64}$")
            self.assertIn("NOT PINNED", first.find_element(By.ID, "firmware").text)
            # A second station cannot take this one's port (and with it half of its requests).
            port = station.url.rsplit(":", 1)[1].strip("/")
            other = subprocess.run(
                [FLASH, "station", "--config", write_config(self.folder, [("Z", "/dev/null")], "other.toml"),
                 "--http", f"127.0.0.1:{port}"], stdin=subprocess.DEVNULL, capture_output=True,
                text=True, timeout=WAIT)
            self.assertEqual(other.returncode, 1, other.stderr)
            self.assertIn("cannot listen on 127.0.0.1:" + port, other.stderr)
        finally:
            for driver in (first, second):
                if driver:
                    driver.quit()
            code = station.stop()
            for sim in (good, failing, switched_off):
                sim.stop()
        self.assertEqual(code, 128 + signal.SIGTERM)
        # Stopping the station ended its server.
        port = int(station.url.rsplit(":", 1)[1].strip("/"))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)

    def test_slow_and_greedy_clients_leave_the_operator_a_working_page(self):
        """Others on the PC, without the token: 80 connections trickling a header byte a second
        and more watchers than their places. The operator opens the page, scans a unit, sees it
        pass; the slot ran on meanwhile."""
        sim = Sim("--boot-delay", "500")
        station = Station(self.folder, [("A", sim.path)], "--http", "127.0.0.1:0")
        driver = None
        held = []
        trickling = threading.Event()
        try:
            self.assertIsNotNone(station.url, station.said())
            host, port = station.url[len("http://"):].strip("/").rsplit(":", 1)
            for _ in range(80):
                s = socket.create_connection((host, int(port)), timeout=5)
                s.sendall(f"GET /api/slots HTTP/1.1\r\nHost: {host}:{port}\r\n".encode())
                held.append(s)
            for _ in range(12):
                s = socket.create_connection((host, int(port)), timeout=5)
                s.sendall(f"GET /api/events HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
                held.append(s)

            def trickle():
                while not trickling.wait(1):
                    for s in held[:80]:
                        try:
                            s.send(b"X")
                        except OSError:
                            pass
            threading.Thread(target=trickle, daemon=True).start()
            time.sleep(1)
            driver = browser()
            driver.get(station.page())
            WebDriverWait(driver, WAIT).until(
                lambda d: len(d.find_elements(By.CSS_SELECTOR, "[data-slot]")) == 1)
            driver.execute_script(WATCH_STATES)
            # The order's count goes on from the log (the folder's earlier runs count too).
            before = int(driver.find_element(By.ID, "passed").text)
            self.scan(driver, "A", "SN-slow-1")
            self.wait_state(driver, "A", "pass")
            self.assertEqual(driver.execute_script("return window.seen.A"),
                             ["idle", "waiting", "running", "pass"])
            WebDriverWait(driver, WAIT).until(
                lambda d: d.find_element(By.ID, "passed").text == str(before + 1))
        finally:
            trickling.set()
            for s in held:
                s.close()
            if driver:
                driver.quit()
            station.stop()
            sim.stop()
        with open(os.path.join(self.folder, "runs.jsonl")) as f:
            self.assertEqual(json.loads(f.readlines()[-1])["result"], "ok")

    def test_end_shift_from_the_page_and_a_page_left_open(self):
        """End shift asks once; the running unit finishes, the summary shows, the station ends
        with 0 (no unit left open), and the page left open says so across itself, its boxes and
        buttons disabled, until the station is back."""
        sim = Sim("--boot-delay", "3000")
        station = Station(self.folder, [("A", sim.path)], "--http", "127.0.0.1:0")
        driver = None
        try:
            self.assertIsNotNone(station.url, station.said())
            driver = browser()
            driver.get(station.page())
            WebDriverWait(driver, WAIT).until(
                lambda d: len(d.find_elements(By.CSS_SELECTOR, "[data-slot]")) == 1)
            # The operator signs in on the page: the header says who, and the unit's record.
            box = driver.find_element(By.CSS_SELECTOR, "input[name=operator]")
            box.send_keys("Ann Lee" + Keys.ENTER)
            WebDriverWait(driver, WAIT).until(
                lambda d: d.find_element(By.ID, "operator-name").text == "Operator: Ann Lee")
            self.scan(driver, "A", "SN-end-1")
            self.wait_state(driver, "A", "waiting")
            end = driver.find_element(By.CSS_SELECTOR, "button[name=end-shift]")
            end.click()
            driver.switch_to.alert.dismiss()  # asked, and not meant: nothing happens
            time.sleep(0.3)
            self.assertIsNone(station.proc.poll())
            end.click()
            alert = driver.switch_to.alert
            self.assertIn("End the shift?", alert.text)
            alert.accept()
            self.wait_state(driver, "A", "pass")
            WebDriverWait(driver, WAIT).until(
                lambda d: "the shift ended after" in d.find_element(By.ID, "summary").text)
            self.assertEqual(station.proc.wait(WAIT), 0, station.said())
            WebDriverWait(driver, WAIT).until(
                lambda d: "The shift has ended" in d.find_element(By.ID, "offline").text)
            self.assertIn("offline", driver.find_element(By.TAG_NAME, "body").get_attribute("class"))
            for control in driver.find_elements(By.CSS_SELECTOR, "input, button"):
                self.assertFalse(control.is_enabled(), control.get_attribute("outerHTML"))
            with open(os.path.join(self.folder, "runs.jsonl")) as f:
                last = json.loads(f.readlines()[-1])
            self.assertEqual((last["unit_id"], last["operator"]), ("SN-end-1", "Ann Lee"))
        finally:
            if driver:
                driver.quit()
            if station.proc.poll() is None:
                station.stop()
            sim.stop()

    def test_a_failed_unit_is_restored_from_the_page(self):
        """A unit that failed once its update wrote to it offers Restore in its tile and in the
        open units; it asks once, naming the unit, and writes the backup back: the unit holds
        what it held before, counts as restored, and the restore is a record of its own."""
        old = os.path.join(self.folder, "old")
        os.makedirs(old, exist_ok=True)
        with open(os.path.join(old, "flash.bin"), "wb") as f:
            f.write(os.urandom(262144))
        for name in ("flash", "eeprom"):
            if name == "eeprom":
                with open(os.path.join(old, "eeprom.bin"), "wb") as f:
                    f.write(os.urandom(4096))
            subprocess.run([FLASH, "bin2hex", os.path.join(old, name + ".bin"),
                            os.path.join(old, name + ".hex")], check=True,
                           stdout=subprocess.DEVNULL)
        saved = os.path.join(old, "saved-flash.hex")
        # The backup's read-out takes some 640 commands; the update then fails mid-flash.
        sim = Sim("--flash", os.path.join(old, "flash.hex"), "--eeprom",
                  os.path.join(old, "eeprom.hex"), "--save-flash", saved, "--fail-at", "800")
        backups = os.path.join(self.folder, "backups")
        os.makedirs(backups, mode=0o700, exist_ok=True)
        station = Station(self.folder, [("A", sim.path)], "--http", "127.0.0.1:0",
                          "--backup", backups)
        first = second = None
        try:
            self.assertIsNotNone(station.url, station.said())
            first, second = browser(), browser()
            for driver in (first, second):
                driver.get(station.page())
            self.scan(first, "A", "SN-r-1")
            self.wait_state(first, "A", "fail")
            tile = self.tile(first, "A")
            restore = tile.find_element(By.CSS_SELECTOR, "button[name=restore]")
            WebDriverWait(first, WAIT).until(lambda d: restore.is_displayed())
            self.assertIn("Restore in slot A", tile.find_element(By.CSS_SELECTOR, ".reason").text)
            rows = first.find_elements(By.CSS_SELECTOR, "#open-list tr")
            self.assertEqual(len(rows), 1)
            self.assertEqual(len(rows[0].find_elements(By.TAG_NAME, "button")), 1)
            restore.click()
            alert = first.switch_to.alert
            self.assertIn("Restore unit SN-r-1 in slot A?", alert.text)
            alert.dismiss()  # not the unit in the fixture: nothing happens
            time.sleep(0.3)
            self.assertEqual(tile.get_attribute("data-state"), "fail")
            restore.click()
            first.switch_to.alert.accept()
            for driver in (first, second):
                self.wait_state(driver, "A", "restored")
                WebDriverWait(driver, WAIT).until(
                    lambda d: d.find_element(By.ID, "restored").text == "1")
                self.assertEqual(driver.find_element(By.ID, "open").text, "0")
                self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "#open-list tr"), [])
                self.assertFalse(self.tile(driver, "A").find_element(
                    By.CSS_SELECTOR, "button[name=restore]").is_displayed())
            with open(os.path.join(self.folder, "runs.jsonl")) as f:
                records = [json.loads(line) for line in f if '"SN-r-1"' in line]
            failed, restored = records[-2], records[-1]
            self.assertEqual(failed["result"], "failed")
            self.assertEqual((restored["mode"], restored["result"]), ("restore", "ok"))
            self.assertEqual(restored["previous"], failed["id"])
            self.assertEqual(restored["files"][0]["path"], failed["backup"]["flash"]["path"])
            self.assertEqual(restored["files"][0]["sha256"], failed["backup"]["flash"]["sha256"])
        finally:
            for driver in (first, second):
                if driver:
                    driver.quit()
            station.stop()
            sim.stop()
        # The unit holds its flash as it was before the update.
        subprocess.run([FLASH, "inspect", saved, "--bin", os.path.join(old, "saved.bin")],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(old, "saved.bin"), "rb") as a, \
                open(os.path.join(old, "flash.bin"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_other_sites_and_hosts_are_refused(self):
        sim = Sim()
        station = Station(self.folder, [("A", sim.path)], "--http", "127.0.0.1:0")
        try:
            self.assertIsNotNone(station.url, station.said())
            port = station.url.rsplit(":", 1)[1].strip("/")
            start = station.url + "api/slots/A/start"
            json_type = {"Content-Type": "application/json"}
            signed = station.auth(json_type)
            cases = [
                # another site's page, through the operator's browser
                ({**signed, "Origin": "https://evil.example"}, 403),
                ({**signed, "Sec-Fetch-Site": "cross-site"}, 403),
                # a form, which any page may send: not JSON
                (station.auth({"Content-Type": "application/x-www-form-urlencoded"}), 403),
                # a rebinding name for this address
                ({**signed, "Host": f"evil.example:{port}"}, 403),
                # another local user, who reaches loopback too, without the token
                (json_type, 401),
                ({**json_type, "Authorization": "Bearer " + "0" * len(station.token)}, 401),
                ({**json_type, "Cookie": "kelvo_token=" + station.token}, 401),
            ]
            for headers, status in cases:
                got, body = request(start, "POST", {"unit": "SN-X"}, headers)
                self.assertEqual(got, status, f"{headers}: {body}")
            self.assertEqual(request(station.url + "api/slots/A/stop", "POST", {}, json_type)[0],
                             401)
            got, _ = request(station.url, headers={"Host": f"rebind.example:{port}"})
            self.assertEqual(got, 403)
            # Reading the board stays open on loopback.
            self.assertEqual(json.loads(request(station.url + "api/slots")[1])["slots"][0]["state"],
                             "idle", "a refused request started a unit")
            self.assertNotIn("SN-X", station.said())
            # The blanks around a posted id are no part of it.
            got, body = request(start, "POST", {"unit": "  SN-Y "}, signed)
            self.assertEqual(got, 200, body)
            self.assertEqual(json.loads(request(station.url + "api/slots")[1])["slots"][0]["unit_id"],
                             "SN-Y")
        finally:
            station.stop()
            sim.stop()

    def test_two_stations_on_one_host_keep_their_tokens_apart(self):
        sims = [Sim(), Sim()]
        folders = [tempfile.mkdtemp(prefix="kelvo-page-", dir=self.folder) for _ in sims]
        for folder in folders:
            make_files(folder)
        stations = [Station(folder, [("A", sim.path)], "--http", "127.0.0.1:0")
                    for folder, sim in zip(folders, sims)]
        # Another user's server on another port of the same address: whatever the browser sends
        # it after the station's page was opened.
        seen = []

        class Catch(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(dict(self.headers))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        catcher = http.server.HTTPServer(("127.0.0.1", 0), Catch)
        threading.Thread(target=catcher.serve_forever, daemon=True).start()
        operator = stranger = None
        try:
            for station in stations:
                self.assertIsNotNone(station.url, station.said())
            self.assertNotEqual(stations[0].token, stations[1].token)
            operator = browser()
            operator.get(stations[0].page())
            self.wait_state(operator, "A", "idle")
            # The token left the address bar, and no cookie holds it.
            self.assertEqual(operator.current_url, stations[0].url)
            self.assertEqual(operator.get_cookies(), [])
            first = operator.current_window_handle
            operator.switch_to.new_window("tab")
            operator.get(stations[1].page())
            self.wait_state(operator, "A", "idle")
            operator.get(f"http://127.0.0.1:{catcher.server_port}/other")
            WebDriverWait(operator, WAIT).until(lambda d: seen)
            for headers in seen:
                for name, value in headers.items():
                    for station in stations:
                        self.assertNotIn(station.token, value, f"{name} carried a token")
            # Both pages still drive their own station after the other was opened.
            operator.get(stations[1].url)
            self.scan(operator, "A", "SN-P2")
            self.wait_state(operator, "A", "pass")
            operator.switch_to.window(first)
            self.scan(operator, "A", "SN-P1")
            self.wait_state(operator, "A", "pass")
            for station, unit in zip(stations, ("SN-P1", "SN-P2")):
                slot = json.loads(request(station.url + "api/slots")[1])["slots"][0]
                self.assertEqual(slot["unit_id"], unit)
            # A second browser that has the address without the token watches, and cannot start.
            stranger = browser()
            stranger.get(stations[0].url)
            self.wait_state(stranger, "A", "pass")
            self.scan(stranger, "A", "SN-NOT")
            WebDriverWait(stranger, WAIT).until(
                lambda d: "token" in self.tile(d, "A").find_element(By.CSS_SELECTOR, ".answer").text)
            self.assertNotIn("SN-NOT", stations[0].said())
        finally:
            for driver in (operator, stranger):
                if driver:
                    driver.quit()
            catcher.shutdown()
            catcher.server_close()
            for station in stations:
                station.stop()
            for sim in sims:
                sim.stop()

    def test_a_page_beyond_loopback_needs_its_token(self):
        sim = Sim()
        config = write_config(self.folder, [("A", sim.path)])
        for address, said in (("0.0.0.0:0", "--http-token"), ("localhost:8080", "numeric")):
            refused = subprocess.run([FLASH, "station", "--config", config, "--http", address],
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=WAIT)
            self.assertEqual(refused.returncode, 2, refused.stderr)
            self.assertIn(said, refused.stderr)

        # A token others may read (or planted by another user) is nobody's secret.
        shared = os.path.join(self.folder, "shared.token")
        with open(shared, "w") as f:
            f.write("0123456789abcdef0123\n")
        os.chmod(shared, 0o644)
        refused = subprocess.run([FLASH, "station", "--config", config, "--http", "0.0.0.0:0",
                                  "--http-token", shared], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn("only you may read", refused.stderr)

        token_file = os.path.join(self.folder, "page.token")
        station = Station(self.folder, [("A", sim.path)], "--http", "0.0.0.0:0",
                          "--http-token", token_file)
        driver = None
        try:
            self.assertIsNotNone(station.url, station.said())
            with open(token_file) as f:
                token = f.read().strip()
            self.assertEqual(os.stat(token_file).st_mode & 0o777, 0o600)
            self.assertIn("?token=" + token, station.said())
            port = station.url.rsplit(":", 1)[1].strip("/")
            base = f"http://127.0.0.1:{port}/"
            self.assertEqual(request(base + "api/slots")[0], 401)
            self.assertEqual(request(base + "api/slots", headers={
                "Authorization": "Bearer " + token})[0], 200)
            driver = browser()
            driver.get(base + "?token=" + token)
            WebDriverWait(driver, WAIT).until(lambda d: d.current_url == base)
            self.wait_state(driver, "A", "idle")
            self.scan(driver, "A", "SN-T")
            self.wait_state(driver, "A", "pass")
        finally:
            if driver:
                driver.quit()
            station.stop()
            sim.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
