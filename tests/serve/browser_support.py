"""Debian's chromium, headless, driven by python3-selenium through chromium-driver."""
import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def have_browser():
    return bool(shutil.which("chromium") and shutil.which("chromedriver"))


def browser(width=1400, height=1000):
    """A fresh headless chromium; quit() it when done."""
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=%d,%d" % (width, height)):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox refuses root
    profile = tempfile.mkdtemp(prefix="serve-chromium-")
    options.add_argument("--user-data-dir=" + profile)
    downloads = tempfile.mkdtemp(prefix="serve-downloads-")
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads, "download.prompt_for_download": False,
        # a snapshot is three files at once
        "profile.default_content_setting_values.automatic_downloads": 1})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.downloads = downloads
    return driver


def text_of(driver, selector):
    """The text of the first element that matches selector now, or None (the page redraws its
    tables, so an element found a moment ago may be gone)."""
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
        selector)
