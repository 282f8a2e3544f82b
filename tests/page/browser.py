"""Headless Chromium through chromedriver (Debian's chromium, chromium-driver, python3-selenium),
for the page's tests and its benchmark."""
import os
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as ChromeService


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    # Without the background-networking flags Chromium keeps knocking on a closed network.
    # Chromium's sandbox does not start as root (and only there is it turned off).
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--window-size=1280,900"):
        options.add_argument(flag)
    options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="kelvo-chromium-"))
    return webdriver.Chrome(options=options,
                            service=ChromeService(executable_path="/usr/bin/chromedriver"))
