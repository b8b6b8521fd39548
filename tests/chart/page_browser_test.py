#!/usr/bin/env python3
"""Drives Debian's chromium headless (chromium-driver, python3-selenium) on
the page the chart tool writes for a real stamped run with a lost
acknowledgement (tests/chart/fixtures): steps with the keyboard to the lost
acknowledgement and checks the panel names it and highlights the server's
trace lines behind it, loss line included; clicks the repeated copy and
checks its header fields and bytes against the datagram captured on the
wire; checks the page made no network request and logged no script error;
leaves a screenshot in the work directory.

With --client and --server, instead: a real stamped run of those programs
whose lines are hostile (the page's own slots, markup with handlers, a
comment opening a script, a script's end, U+2028), under a hostile
title: nothing in them runs, each shows as the text it is, and the page
still steps through every event.

    page_browser_test.py --tool brel_chart.py --fixtures DIR --work DIR
    page_browser_test.py --tool brel_chart.py --client PATH --server PATH
        --work DIR    (binds the fixed ports: run it in a namespace)

Exit status 77 (skipped) when no browser or driver is installed.
"""

import argparse
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from headless_chromium import Chromium, require  # noqa: E402

LOSS = "[BREL-CORE] Perte du paquet"
HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
# Lines a student may type or a trace from someone else may hold: the
# slots the page was once filled through, markup whose handler sets
# window.__pwn, a comment that opens a script inside a script, a script's
# end, the two line ends of older scripts. The slots the page's skeleton
# has today are added to them.
HOSTILE = ["@DATA@", "<img src=x onerror=window.__pwn=/VIA_DATA/.source>",
           "@SCRIPT@", "@STYLE@", "<!--<script>", "@TITLE@", "@SVG@",
           "</script><script>window.__pwn='END'</script>",
           "\"><svg onload=window.__pwn='ATTR'>",
           "a\u2028b\u2029c &amp; <b>bold</b>"]
# The remarks of a datagram's own label: its copy's number, the link's
# duplicate, the link's full delay queue.
OWN_REMARKS = re.compile(
    r"( \((copy \d+|duplicated by the link|delay queue full)\))+$")
HOSTILE_TITLE = "<img src=x onerror=window.__pwn='TITLE'> @DATA@ @SVG@"


def lost_ack(driver, args, check):
    """The fixture's run: its lost acknowledgement, its repeated copy."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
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
    # Its header from the server's block, which no client read.
    shown = {}
    for row in driver.find_elements(By.CSS_SELECTOR, "#ev-fields tr"):
        cells = row.find_elements(By.CSS_SELECTOR, "th, td")
        shown[cells[0].text] = cells[1].text
    check(shown.get("ACK Flag") == "1" and shown.get(
        "Acknowledgment Number") == "1" and shown.get("Payload Size") ==
          "0", f"the lost acknowledgement's fields as the server traced "
          f"them: {shown}")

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


# The picture's arcs: each one's id and the height where it was sent.
ARCS = """
return [...document.querySelectorAll('#chart .arc')].map((g) => [g.id,
  parseFloat(g.querySelector('line.hit').getAttribute('y1'))]);
"""
# Cases whose picture leaves out the start of the run, drawn as the
# scenario command draws them: the window levels from their first message
# (their traces committed beside their pictures), and the fixture's run
# cut by --window.
CUTS = [("sr-lost-data", ["--timeout", "0.400", "--data-only"]),
        ("gbn-lost-data", ["--timeout", "0.400", "--data-only"]),
        ("lost_ack", ["--window", "2:6"])]


def same_start(driver, args, check):
    """A page whose picture leaves out the start of the run starts where
    the picture does, steps through what it draws, and keeps each selected
    arc in the middle of the pane."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    driver.set_window_size(1280, 900)
    cases = os.path.join(HERE, "..", "..", "docs", "cases")
    for name, options in CUTS:
        if name == "lost_ack":
            traces = [os.path.join(args.fixtures, f"lost_ack_{side}.stamped"
                                   f".log") for side in ("client", "server")]
        else:
            traces = [os.path.join(cases, f"{name}.{side}.stamped.log")
                      for side in ("client", "server")]
        base = os.path.join(args.work, f"cut_{name}")
        subprocess.run([sys.executable, args.tool, *traces, "-o", base,
                        *options], check=True, stdout=subprocess.DEVNULL)
        with open(base + ".svg", encoding="utf-8") as f:
            picture = f.read()
        pictured = re.findall(r"<g id='(arc-\d+)' class='arc'>", picture)
        # The picture's first event: the arc sent highest on it.
        sends = re.findall(r"<g id='(arc-\d+)' class='arc'>.*?<line "
                           r"class='hit' [^>]*y1='(-?[\d.]+)'", picture, re.S)
        first = min(sends, key=lambda a: float(a[1]))[0] if sends else None
        driver.get("file://" + os.path.abspath(base + ".html"))
        arcs = driver.execute_script(ARCS)
        check(sorted(a for a, _ in arcs) == sorted(pictured),
              f"{name}: the page's chart is the picture: {arcs} against "
              f"{pictured}")
        current = driver.find_elements(By.CSS_SELECTOR, "#chart .current")
        check(len(current) == 1 and current[0].get_attribute("id") == first,
              f"{name}: the page's first event is the picture's first "
              f"({first})")
        where = driver.find_element(By.ID, "where").text
        check(where.startswith(f"event 1 of {len(arcs)}: "),
              f"{name}: one event per arc drawn: {where!r}")
        body = driver.find_element(By.TAG_NAME, "body")
        seen = []
        for k in range(len(arcs)):
            if k:
                body.send_keys(Keys.ARROW_RIGHT)
            check_centred(driver, check, f"{name}, step {k + 1}")
            seen += [g.get_attribute("id") for g in driver.find_elements(
                By.CSS_SELECTOR, "#chart .current")]
        check(sorted(seen) == sorted(pictured),
              f"{name}: every arc of the picture stepped through: {seen}")


def hostile_lines():
    """HOSTILE and every slot of the page's skeleton."""
    sys.path.insert(0, TOOLS)
    from brelchart.page_template import TEMPLATE
    slots = sorted(set(re.findall(r"@[A-Z]+@", TEMPLATE)))
    return HOSTILE + [slot for slot in slots if slot not in HOSTILE]


# Where the selected arc stands in the chart's pane: its box and the
# pane's visible box (px, from the top of the pane's view), and how far the
# pane may still scroll up and down.
PLACE = """
const g = document.querySelector('#chart .current');
const pane = document.getElementById('chart');
if (!g) return null;
const r = g.getBoundingClientRect(), p = pane.getBoundingClientRect();
const top = p.top + pane.clientTop;
return {top: r.top - top, bottom: r.bottom - top, height: pane.clientHeight,
        up: pane.scrollTop,
        down: pane.scrollHeight - pane.clientHeight - pane.scrollTop};
"""


def check_centred(driver, check, what):
    """The selected arc, its labels with it, in the middle of the chart's
    pane, or as near as the pane scrolls."""
    at = driver.execute_script(PLACE)
    if at is None:
        check(False, f"{what}: no arc selected")
        return
    off = (at["top"] + at["bottom"]) / 2 - at["height"] / 2
    check(abs(off) <= 2 or (off < 0 and at["up"] <= 0) or (
        off > 0 and at["down"] <= 1),
          f"{what}: the selected arc {off:+.0f} px from the middle of the "
          f"pane: {at}")
    # An arc sent before the picture's start runs above the pane scrolled
    # to its top, and one read after its end below it.
    check(at["bottom"] - at["top"] > at["height"] or (
        (at["top"] >= -1 or at["up"] <= 0) and
        (at["bottom"] <= at["height"] + 1 or at["down"] <= 1)),
          f"{what}: the selected arc and its labels inside the pane: {at}")


def hostile(driver, args, check):
    """A real run on hostile lines: nothing runs, every line shows as its
    text, and the page steps through every event."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    sys.path.insert(0, HERE)
    sys.path.insert(0, TOOLS)
    from chart_test import stamped_run
    from brelchart.events import shown
    driver.set_window_size(1280, 900)
    lines = hostile_lines()
    cst, sst, _, _ = stamped_run(args.client, args.server, lines, args.work,
                                 "hostile")
    base = os.path.join(args.work, "hostile")
    subprocess.run([sys.executable, args.tool, cst, sst, "-o", base,
                    "--title", HOSTILE_TITLE], check=True)
    driver.get("file://" + os.path.abspath(base + ".html"))
    js = driver.execute_script
    check(js("return window.__pwn") is None,
          f"nothing ran: window.__pwn is {js('return window.__pwn')!r}")
    check(js("return document.images.length") == 0, "no image element")
    handlers = js("return [...document.querySelectorAll('*')].flatMap((e) "
                  "=> [...e.attributes].filter((a) => a.name.startsWith("
                  "'on')).map((a) => e.tagName + ' ' + a.name))")
    check(not handlers, f"no element with a handler: {handlers}")
    scripts = js("return [...document.scripts].map((e) => e.type)")
    check(scripts == ["application/json", ""],
          f"the page's data block and its script, nothing else: {scripts}")
    check(js("return document.querySelectorAll('#chart svg').length") == 1,
          "one chart")
    check(driver.title == HOSTILE_TITLE, f"the title as given: "
          f"{driver.title!r}")

    def rows(pane):
        return js(f"return [...document.querySelectorAll('#{pane} > div')]"
                  f".map((r) => r.lastChild.textContent)")
    client_rows, server_rows = rows("trace-client"), rows("trace-server")
    labels = js("return [...document.querySelectorAll('#chart text')]"
                ".map((t) => t.textContent)")
    for line in lines:
        check("Payload Data: " + line in client_rows,
              f"{line!r} in the client's trace as sent")
        check(any(line in row for row in server_rows),
              f"{line!r} in the server's trace as printed")
        check(any(f'"{shown(line)}"' in label for label in labels),
              f"{line!r} in the chart's labels as {shown(line)!r}")
    # Every event, one after the other, from the first to the last.
    arcs = driver.find_elements(By.CSS_SELECTOR, "#chart .arc")
    body = driver.find_element(By.TAG_NAME, "body")
    seen = []
    # The arc each event of the page's data is drawn as.
    arc_of = js("return JSON.parse(document.getElementById('data')"
                ".textContent).events.map((e) => 'arc-' + e.arc)")
    for k in range(1, len(arcs) + 1):
        if k > 1:
            body.send_keys(Keys.ARROW_RIGHT)
        where = js("return document.getElementById('where').textContent")
        current = driver.find_elements(By.CSS_SELECTOR, "#chart .current")
        title = js("return document.getElementById('ev-title')"
                   ".textContent")
        label = title.split(": ", 1)[-1]
        drawn = js("const t = document.querySelectorAll('#chart .current "
                   "> text'); return t.length ? t[t.length - 1].textContent"
                   " : null")
        check(where == f"event {k} of {len(arcs)}: {label}",
              f"step {k}: {where!r}")
        # A long label is broken over lines (tspans): compared without its
        # blanks. The chart adds remarks of its own after the label (the
        # time a datagram waited in a socket, longer on a loaded machine);
        # where it has no room for any remark, it draws the datagram's
        # label alone, the panel still giving its copy's number.
        flat = "".join((drawn or "").split())
        head = "".join(OWN_REMARKS.sub("", label).split())
        check(len(current) == 1 and drawn is not None and (
            flat.startswith("".join(label.split())) or (
                flat in (head, head + "lost") and
                current[0].get_attribute("id") == arc_of[k - 1])),
              f"step {k}: the chart marks the arc the panel shows, "
              f"{label!r}: {drawn!r}")
        check(driver.find_element(By.ID, "ev-decision").text.startswith(
            "Receiver: "), f"step {k}: the receiver's decision shown")
        check_centred(driver, check, f"step {k}")
        if current:
            seen.append(current[0].get_attribute("id"))
    check(sorted(seen) == sorted(a.get_attribute("id") for a in arcs),
          f"every arc stepped through once: {seen}")
    check(js("return window.__pwn") is None, "nothing ran while stepping")
    driver.save_screenshot(os.path.join(args.work, "page.png"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--fixtures")
    p.add_argument("--client")
    p.add_argument("--server")
    p.add_argument("--work", required=True)
    args = p.parse_args()
    require()

    os.makedirs(args.work, exist_ok=True)
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print(f"FAILED: {what}", file=sys.stderr)

    with Chromium(window_size="1400,1100",
                  logs={"browser": "ALL", "performance": "ALL"}) as driver:
        driver.get_log("performance")  # the browser's own start-up pages
        if args.client:
            hostile(driver, args, check)
        else:
            lost_ack(driver, args, check)
            same_start(driver, args, check)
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
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed; screenshot:", os.path.join(args.work,
                                                         "page.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
