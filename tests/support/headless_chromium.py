"""Debian's chromium, headless, driven through chromium-driver and
python3-selenium: what the browser tests (the chart's page and layout,
brel-lab's page) need installed, and one browser with a throw-away profile
of its own. A test run without them is skipped: it exits 77, which ctest
counts as skipped. Called from the test's one thread.
"""

import os
import shutil
import sys
import tempfile

SKIP = 77


def skip(why):
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


def require():
    """Skips the test unless selenium, chromium and its driver are
    installed."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        skip("python3-selenium is not installed (apt-get install -y "
             "python3-selenium)")
    if shutil.which("chromium") is None or shutil.which(
            "chromedriver") is None:
        skip("chromium or chromium-driver is not installed")


class Chromium:
    """One headless chromium: .driver is its selenium driver. window_size
    is "W,H"; logs, the goog:loggingPrefs capability; the profile is made
    in profile_dir (the system's temporary folder when None) and removed by
    close(). A browser that cannot start raises selenium's
    WebDriverException, nothing left behind. Use it in a with statement, or
    call close()."""

    def __init__(self, window_size=None, logs=None, profile_dir=None):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        self.profile = tempfile.mkdtemp(prefix="brel-chromium-",
                                        dir=profile_dir)
        flags = ["--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={self.profile}"]
        if window_size is not None:
            flags.append(f"--window-size={window_size}")
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # chromium refuses root else
        for flag in flags:
            options.add_argument(flag)
        if logs is not None:
            options.set_capability("goog:loggingPrefs", logs)
        try:
            self.driver = webdriver.Chrome(
                options=options,
                service=Service(executable_path=shutil.which("chromedriver")))
        except BaseException:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self.driver

    def __exit__(self, *exc):
        self.close()
