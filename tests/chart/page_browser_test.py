#!/usr/bin/env python3
"""Drives Debian's chromium headless (chromium-driver, python3-selenium) on
the page the chart tool writes for a real stamped run with a lost
acknowledgement (tests/chart/fixtures): steps with the keyboard to the lost
acknowledgement and checks the panel names it and highlights the server's
trace lines behind it, loss line included; clicks the repeated copy and
checks its header fields and bytes against the datagram captured on the
wire; checks the page made no network request and logged no script error;
leaves a screenshot in the work directory.

    page_browser_test.py --tool brel_chart.py --fixtures DIR --work DIR

Exit status 77 (skipped) when no browser or driver is installed.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
LOSS = "[BREL-CORE] Perte du paquet"


def skip(why):
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--fixtures", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    try:
        from selenium import webdriver
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
    except ImportError:
        skip("python3-selenium is not installed (apt-get install -y "
             "python3-selenium)")
    browser = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if browser is None or driver_path is None:
        skip("chromium or chromium-driver is not installed")

    os.makedirs(args.work, exist_ok=True)
    client = os.path.join(args.fixtures, "lost_ack_client.stamped.log")
    server = os.path.join(args.fixtures, "lost_ack_server.stamped.log")
    base = os.path.join(args.work, "lost_ack")
    subprocess.run([sys.executable, args.tool, client, server, "-o", base],
                   check=True)
    with open(server, encoding="utf-8") as f:
        server_lines = [line.split("\t", 1)[1] for line in
                        f.read().splitlines()]
    with open(os.path.join(args.fixtures, "lost_ack_copy3.hex")) as f:
        wire = bytes.fromhex(f.read().strip())

    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print(f"FAILED: {what}", file=sys.stderr)

    options = webdriver.ChromeOptions()
    options.binary_location = browser
    profile = tempfile.mkdtemp(prefix="brel-chromium-")
    for flag in ("--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--window-size=1400,1100"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium refuses root else
    options.set_capability("goog:loggingPrefs",
                           {"browser": "ALL", "performance": "ALL"})
    from selenium.webdriver.chrome.service import Service
    service = Service(executable_path=driver_path)
    driver = webdriver.Chrome(options=options, service=service)
    try:
        driver.get_log("performance")  # the browser's own start-up pages
        driver.get("file://" + os.path.abspath(base + ".html"))
        where = driver.find_element(By.ID, "where")
        check(where.text.startswith("event 1 of "), f"opens on the first "
              f"event: {where.text!r}")
        body = driver.find_element(By.TAG_NAME, "body")
        # Step with the keyboard to the lost acknowledgement.
        for _ in range(40):
            if "ACK" in driver.find_element(By.ID, "ev-title").text and (
                    "lost" in driver.find_element(By.ID,
                                                  "ev-decision").text):
                break
            body.send_keys(Keys.ARROW_RIGHT)
        title = driver.find_element(By.ID, "ev-title").text
        decision = driver.find_element(By.ID, "ev-decision").text
        check(title == "server \u2192 client: ACK 1",
              f"the panel names the acknowledgement: {title!r}")
        check("lost acknowledgement" in decision,
              f"the panel says it was lost: {decision!r}")
        on = [int(e.get_attribute("id").rsplit("-", 1)[1]) for e in
              driver.find_elements(By.CSS_SELECTOR, "#trace-server div.on")]
        # The ACK's block, from the rule above its title to the loss line
        # right after its address block.
        losses = [n + 1 for n, line in enumerate(server_lines)
                  if line == LOSS]
        check(len(losses) == 1, f"one loss line in the server's trace")
        title = max(n + 1 for n, line in enumerate(server_lines[:losses[0]])
                    if line == "creation du pdu ACK:")
        check(on == list(range(title - 1, losses[0] + 1)),
              f"the server's lines highlighted {on}: its ACK block "
              f"{title - 1}..{losses[0]} with the loss line")
        check(not driver.find_elements(By.CSS_SELECTOR,
                                       "#trace-client div.on"),
              "no client line behind a datagram the client never read")
        current = driver.find_elements(By.CSS_SELECTOR, "#chart .current")
        check(len(current) == 1 and "ACK 1" in current[0].text,
              "the chart highlights that arc")

        # Click the repeated copy.
        arc = [g for g in driver.find_elements(By.CSS_SELECTOR, "#chart .arc")
               if "(copy 3)" in g.text]
        check(len(arc) == 1, "one arc for the third copy")
        label = arc[0].find_element(By.CSS_SELECTOR, "text")
        driver.execute_script("arguments[0].scrollIntoView({block: "
                              "'center'})", label)
        label.click()
        title = driver.find_element(By.ID, "ev-title").text
        check(title == 'client \u2192 server: DATA seq 1 "ligne 6" (copy 3)',
              f"the panel shows the clicked copy: {title!r}")
        # The copy's lines: the last "280" of the client's trace, where the
        # copy is sent, to the line that says a copy went.
        with open(client, encoding="utf-8") as f:
            client_lines = [line.split("\t", 1)[1] for line in
                            f.read().splitlines()]
        sent = max(n + 1 for n, line in enumerate(client_lines)
                   if line == "280")
        on = [int(e.get_attribute("id").rsplit("-", 1)[1]) for e in
              driver.find_elements(By.CSS_SELECTOR, "#trace-client div.on")]
        check(on == [sent, sent + 1, sent + 2] and client_lines[sent + 1] ==
              "Pas de pdu recu, envoi d'un doublon",
              f"the client's lines highlighted {on}: the copy's {sent}..")
        fields = {}
        for row in driver.find_elements(By.CSS_SELECTOR, "#ev-fields tr"):
            cells = row.find_elements(By.CSS_SELECTOR, "th, td")
            fields[cells[0].text] = cells[1].text
        sport, dport = (int.from_bytes(wire[i:i + 2], "little")
                        for i in (0, 2))
        seq, ack = (int.from_bytes(wire[i:i + 4], "little") for i in (4, 8))
        want = {"Source Port": sport, "Destination Port": dport,
                "Sequence Number": seq, "Acknowledgment Number": ack,
                "SYN Flag": wire[12], "ACK Flag": wire[13],
                "FIN Flag": wire[14], "Payload Size": len(wire) - 15}
        for name, value in want.items():
            check(fields.get(name) == str(value),
                  f"{name}: shown {fields.get(name)!r}, on the wire {value}")
        header = driver.find_element(By.ID, "ev-header").text
        payload = driver.find_element(By.ID, "ev-payload").text
        check(bytes.fromhex(header) == wire[:15],
              f"header bytes {header!r} as captured {wire[:15].hex(' ')}")
        check(bytes.fromhex(payload) == wire[15:],
              f"payload bytes {payload!r} as captured {wire[15:].hex(' ')}")
        check("repeat" in driver.find_element(By.ID, "ev-decision").text,
              "the copy is named a repeat")
        driver.find_element(By.ID, "large").click()
        driver.save_screenshot(os.path.join(args.work, "page.png"))

        # Nothing fetched from a network, no script error.
        for entry in driver.get_log("performance"):
            msg = json.loads(entry["message"])["message"]
            if msg.get("method") == "Network.requestWillBeSent":
                url = msg["params"]["request"]["url"]
                page = msg["params"].get("documentURL", "")
                check(not url.startswith(("http:", "https:", "ws:", "wss:",
                                          "ftp:")) and (
                    not page.startswith("file:") or
                    url.startswith(("file:", "data:"))),
                      f"a network request: {url} from {page}")
        errors = [e for e in driver.get_log("browser")
                  if e["level"] == "SEVERE"]
        check(not errors, f"script errors: {errors}")
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed; screenshot:", os.path.join(args.work,
                                                         "page.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
