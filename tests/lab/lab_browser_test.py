#!/usr/bin/env python3
"""brel-lab in a real browser: Debian's chromium headless driven through
chromium-driver and python3-selenium, on the real programs of the scenario
builds. Each case starts its own brel-lab, checks that requests without the
token, with a wrong one or with a Host that is not the loopback get 403,
opens the page and runs one session with the page's own buttons:

  level2    two lines; "lose the next ACK" on the server's link clicked
            before the second: the server's trace delivers the second line
            once and takes its copy once as a repeat (Doublon); the lost
            ACK's cross, the time-out and the copy are drawn while the
            session still runs; the time from Enter to the second line's
            arc on the page is printed.
  level6    Selective Repeat: the client's next DATA lost after the first
            line, four lines; the lost arc and the window in the state panel
            shown live; every line delivered once, in order.
  badrule   a rule the parser refuses typed into the rule box: refused with
            the parser's message on the page, and the session goes on (a
            line sent and drawn, a good rule taken); stopped with the Stop
            button: no process of the session left.
  dead      a server that dies before it binds: reported on the page with
            its status and what it wrote to standard error.

Every case with a run ends by comparing the arcs of the page with the chart the saved
run's traces give offline, and leaves screenshots in the work directory.

    lab_browser_test.py CASE --lab brel_lab.py --chart brel_chart.py
        --programs DIR --work DIR

Exit status 77 (skipped) when no browser or driver is installed.
"""

import argparse
import http.client
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from headless_chromium import Chromium, require, skip  # noqa: E402

WAIT_S = 30
# An arc's label: its texts but the receiver's note (which comes with the
# read: an arc in flight has none yet), as the page keys the arcs it saw.
LABEL = ("(g) => [...g.querySelectorAll('text:not(.note)')]"
         ".map((t) => t.textContent).join(' ').trim()")


class Failed(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failed(what)
    print(f"ok: {what}")


def status_of(port, path, host):
    """The status of a GET with the given Host header."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.putrequest("GET", path, skip_host=True)
    conn.putheader("Host", host)
    conn.endheaders()
    status = conn.getresponse().status
    conn.close()
    return status


def gate(port, token):
    here = f"127.0.0.1:{port}"
    for path, host, want in (
            ("/", here, 403), ("/?token=wrong", here, 403),
            ("/events", here, 403), ("/api/state", here, 403),
            (f"/?token={token}", "evil.example", 403),
            (f"/?token={token}", f"evil.example:{port}", 403),
            (f"/api/state?token={token}", f"localhost:{port}", 200),
            (f"/?token={token}", here, 200)):
        got = status_of(port, path, host)
        check(got == want, f"GET {path.split('token=')[0]}... Host {host}: "
              f"{got} (expected {want})")
    # An action without the token is refused too.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", "/api/start", body=b'{"config": "v2"}',
                 headers={"Content-Type": "application/json"})
    got = conn.getresponse().status
    conn.close()
    check(got == 403, f"POST /api/start without the token: {got}")


class Lab:
    """One brel-lab, and chromium on its page."""

    def __init__(self, args, programs=None):
        from selenium.common.exceptions import WebDriverException
        self.args = args
        os.makedirs(args.work, exist_ok=True)
        self.sessions = os.path.join(args.work, "sessions")
        shutil.rmtree(self.sessions, ignore_errors=True)
        self.proc = subprocess.Popen(
            [sys.executable, args.lab, "--programs",
             programs or args.programs,
             "--work", self.sessions], stdout=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        m = re.match(r"^http://127\.0\.0\.1:(\d+)/\?token=([\w-]+)$",
                     self.url)
        check(m is not None, f"brel-lab prints one URL: {self.url!r}")
        self.port, self.token = int(m.group(1)), m.group(2)
        try:
            self.browser = Chromium(window_size="1500,1300",
                                    logs={"browser": "ALL"})
        except WebDriverException as e:
            # Installed but unable to start here (no sandbox it can make):
            # no browser, as far as this test goes.
            self.proc.terminate()
            self.proc.wait(timeout=30)
            skip(f"chromium does not start here: {e.msg}")
        self.driver = self.browser.driver

    def close(self):
        try:
            self.browser.close()
        finally:
            if self.proc.poll() is None:
                self.proc.terminate()
                self.proc.wait(timeout=30)

    # -- the page ------------------------------------------------------------

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, what, test, seconds=WAIT_S):
        from selenium.webdriver.support.ui import WebDriverWait
        from selenium.common.exceptions import TimeoutException
        try:
            return WebDriverWait(self.driver, seconds,
                                 poll_frequency=0.05).until(
                lambda d: test())
        except TimeoutException:
            self.shot("timed-out")
            raise Failed(f"not within {seconds} s: {what}")

    def by_id(self, name):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, name)

    def shot(self, name):
        path = os.path.join(self.args.work, name + ".png")
        self.driver.save_screenshot(path)
        print(f"screenshot: {path}")

    def open(self, config):
        from selenium.webdriver.support.ui import Select
        self.driver.get(self.url)
        self.wait("the page lists the configurations", lambda: len(
            Select(self.by_id("config")).options) >= 5)
        Select(self.by_id("config")).select_by_value(config)
        options = [o.text for o in Select(self.by_id("timeout")).options]
        check(options == ["400 ms"], f"the time-outs the scenario builds "
              f"of {config} are made with: {options}")
        self.by_id("start").click()
        self.wait("the session runs", lambda: self.js(
            "return window.brelLab.phase") == "running")
        mode = self.by_id("mode").text
        check("network namespace" in mode or "host's UDP ports" in mode,
              f"the page says where the programs run: {mode!r}")

    def arcs(self):
        """The text of every arc drawn on the page now (a client's arc
        read starts with the server's note)."""
        return self.js("return [...document.querySelectorAll('#chart .arc')]"
                       ".map((g) => g.textContent.trim())")

    def labels(self):
        """The label of every arc drawn on the page now, as the page keys
        the arcs it saw."""
        return self.js("return [...document.querySelectorAll('#chart .arc')]"
                       f".map({LABEL})")

    def first_acked(self):
        """The first line delivered and its ACK drawn: a rule sent from now
        on is the next message's. (At level 6 the handshake's ACK is an
        "ACK 0" too, drawn before any message is sent.)"""
        arcs = self.arcs()
        return any('delivered: "message 1"' in a for a in arcs) and any(
            a.startswith("ACK 0") for a in arcs)

    def send_line(self, text):
        from selenium.webdriver.common.keys import Keys
        box = self.by_id("line")
        box.send_keys(text)
        box.send_keys(Keys.ENTER)

    def rule_button(self, button, expect_rules):
        self.by_id(button).click()
        self.wait(f"the rule of {button} answered", lambda: len(
            self.rule_log()) >= expect_rules)
        check(self.rule_log()[-1].endswith("\u2192 ok"),
              f"{button}: the link took it: {self.rule_log()[-1]!r}")

    def rule_log(self):
        return self.js("return [...document.querySelectorAll('#rulelog div')]"
                       ".map((e) => e.textContent)")

    def phase(self):
        return self.js("return window.brelLab.phase")

    def end_input(self):
        self.by_id("eof").click()
        self.wait("the session ends", lambda: self.phase() == "ended", 60)
        self.wait("the saved run offered", lambda: self.js(
            "return document.querySelectorAll('#saved a').length") >= 6)

    def session_dir(self):
        dirs = sorted(os.listdir(self.sessions))
        return os.path.join(self.sessions, dirs[-1])

    def trace(self, side):
        with open(os.path.join(self.session_dir(), side + ".log"), "rb") as f:
            return f.read().decode("utf-8", errors="replace").split("\n")

    # -- checks common to the cases ------------------------------------------

    def same_as_saved(self):
        """The page's arcs are the saved chart's: the page drew no event the
        traces do not hold, and none is missing."""
        with open(os.path.join(self.session_dir(), "chart.svg"),
                  encoding="utf-8") as f:
            svg = f.read()
        saved = self.js("""
            const d = new DOMParser().parseFromString(arguments[0],
                                                       'image/svg+xml');
            return [...d.querySelectorAll('.arc')]
                .map((g) => g.textContent.trim());""", svg)
        drawn = self.arcs()
        check(sorted(drawn) == sorted(saved),
              f"the page's {len(drawn)} arcs are the saved chart's "
              f"{len(saved)}" + ("" if sorted(drawn) == sorted(saved) else
                                 f": page {drawn}, saved {saved}"))
        # Every arc drawn while the run went on is one of the saved run's,
        # once the remarks that change with time are taken off the labels
        # (a datagram still in flight, the time one waited in a socket).
        def plain(label):
            return re.sub(r" \((never read|waited [^)]* in the socket)\)",
                          "", label)
        # Against the whole run: the saved chart starts with the data at
        # levels 5 and 6, the live one shows the handshake before it.
        whole = os.path.join(self.args.work, "whole")
        subprocess.run([sys.executable, self.args.chart] + [
            os.path.join(self.session_dir(), side + ".stamped.log")
            for side in ("client", "server")] + ["-o", whole], check=True,
            stdout=subprocess.DEVNULL)
        with open(whole + ".svg", encoding="utf-8") as f:
            everything = self.js(f"""
                const d = new DOMParser().parseFromString(arguments[0],
                                                           'image/svg+xml');
                return [...d.querySelectorAll('.arc')].map({LABEL});""",
                                 f.read())
        seen = self.js("return Object.keys(window.brelLab.arcSeen)")
        phantom = {plain(a) for a in seen} - {plain(a) for a in everything}
        check(not phantom, f"every arc drawn live happened: "
              f"{len(seen)} labels seen" + (f", never in the saved run: "
                                            f"{sorted(phantom)}" if phantom
                                            else ""))
        # Each arc's bytes: clicking the last arc shows a 15-byte header.
        self.js("const a = [...document.querySelectorAll('#chart .arc')];"
                "a[a.length - 1].dispatchEvent(new MouseEvent('click'));")
        header = self.by_id("ev-header").text
        check(len(bytes.fromhex(header)) == 15,
              f"a clicked arc shows its 15 header bytes: {header!r}")
        errors = [e for e in self.driver.get_log("browser")
                  if e["level"] == "SEVERE"]
        check(not errors, f"no script error: {errors}")

    def nothing_left(self):
        """No process of this lab's sessions is left: none has its files
        in its command line or its control channel in its environment."""
        left = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) in (os.getpid(),
                                                 self.proc.pid):
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmd = f.read()
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = f.read()
            except OSError:
                continue
            if self.sessions.encode() in cmd + env:
                left.append((pid, cmd.replace(b"\0", b" ")[:120]))
        check(not left, f"no process of the session left: {left}")


def level2(lab):
    lab.open("v2")
    lab.send_line("message 1")
    lab.wait("the first message's ACK drawn", lab.first_acked)
    lab.rule_button("lose-server-ack", 1)
    lab.js("window.brelLab.lineSentAt = undefined")
    lab.send_line("message 2")
    lab.wait("the second line's arc drawn", lambda: any(
        '"message 2"' in a for a in lab.arcs()))
    label = next(a for a in lab.labels() if '"message 2"' in a)
    latency = lab.js("return window.brelLab.arcSeen[arguments[0]] - "
                     "window.brelLab.lineSentAt", label)
    print(f"measured: Enter to the line's arc drawn: {latency:.0f} ms")
    lab.wait("the lost ACK, the time-out and the copy drawn", lambda: (
        any(a.startswith("ACK 1") and "lost" in a for a in lab.arcs()) and
        lab.js("return window.brelLab.timeouts") > 0 and
        any('"message 2" (copy 2)' in a for a in lab.arcs())))
    check(lab.phase() == "running",
          "the cross, the time-out and the copy drawn while the session "
          "runs")
    cross = next(a for a in lab.labels() if a.startswith("ACK 1") and
                 "lost" in a)
    latency = lab.js("return window.brelLab.arcSeen[arguments[0]] - "
                     "window.brelLab.lineSentAt", cross)
    print(f"measured: Enter to the lost ACK's cross drawn: {latency:.0f} ms")
    lab.shot("level2-live")
    lab.end_input()
    server = lab.trace("server")
    check(server.count("[VORNE] Message Recu : message 2") == 1,
          "the server delivered the second line once")
    check(server.count("PDU data recu (Doublon)") == 1,
          "the server took its copy once as a repeat")
    check(server.count("[BREL-CORE] Perte du paquet") == 1,
          "the server's link dropped one datagram")
    lab.same_as_saved()
    lab.shot("level2-ended")


def level6(lab):
    lab.open("v6_w4")
    lab.send_line("message 1")
    lab.wait("the first message's ACK drawn", lab.first_acked)
    lab.rule_button("lose-client-data", 1)
    for n in (2, 3, 4):
        lab.send_line(f"message {n}")
    lab.wait("the lost DATA drawn", lambda: any(
        '"message 2"' in a and "lost" in a for a in lab.arcs()))
    lab.wait("the copy of message 2 drawn", lambda: any(
        '"message 2" (copy 2)' in a for a in lab.arcs()))
    window = lab.js("return [...document.querySelectorAll('#state tr')]"
                    ".map((r) => r.textContent)")
    check(any("window" in w and "base" in w for w in window),
          f"the state panel shows the sender's window: {window}")
    check(lab.phase() == "running", "drawn while the session runs")
    lab.shot("level6-live")
    lab.end_input()
    server = lab.trace("server")
    delivered = [line for line in server
                 if line.startswith("[VORNE] Message Recu : ")]
    check(delivered == [f"[VORNE] Message Recu : message {n}"
                        for n in (1, 2, 3, 4)],
          f"every line delivered once, in order: {delivered}")
    check(lab.trace("client").count("[BREL-CORE] Perte du paquet") == 1,
          "the client's link dropped one datagram")
    lab.same_as_saved()
    lab.shot("level6-ended")


def badrule(lab):
    lab.open("v4")
    lab.by_id("rule").send_keys("drop next dta")
    lab.by_id("rule-send").click()
    lab.wait("the bad rule answered", lambda: len(lab.rule_log()) >= 1)
    shown = lab.rule_log()[-1]
    check(shown.endswith("\u2192 refused: at 11: expected a kind (data, ack, syn, "
                         "synack, any), found 'dta'"),
          f"refused with the parser's message: {shown!r}")
    lab.shot("badrule-refused")
    check(lab.phase() == "running", "the session goes on")
    lab.send_line("still here")
    lab.wait("the next line drawn", lambda: any(
        '"still here"' in a for a in lab.arcs()))
    lab.rule_button("loss-set-client", 2)
    lab.rule_button("loss-clear-client", 3)
    lab.by_id("lang").click()
    check(lab.by_id("start").text == "D\u00e9marrer la session",
          f"the labels switch to French: {lab.by_id('start').text!r}")
    lab.shot("badrule-french")
    lab.by_id("stop").click()
    lab.wait("the session stopped", lambda: lab.phase() == "ended", 60)
    lab.nothing_left()


def dead_programs(work):
    """A table naming a server that writes to its standard error and ends
    before it binds."""
    programs = os.path.join(work, "dead-programs")
    os.makedirs(os.path.join(programs, "dead"), exist_ok=True)
    for name in ("client", "server"):
        path = os.path.join(programs, "dead", name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho 'no socket for you' >&2\nexit 3\n")
        os.chmod(path, 0o755)
    with open(os.path.join(programs, "scenario_builds"), "w") as f:
        f.write("2 - - 400 dead/client dead/server\n")
    return programs


def dead(lab):
    """A server that dies before it binds: reported on the page with what
    it wrote to its standard error, the session over, nothing left."""
    lab.driver.get(lab.url)
    lab.wait("the page lists the configuration", lambda: lab.js(
        "return document.querySelectorAll('#config option').length") == 1)
    lab.by_id("start").click()
    lab.wait("the session ends", lambda: lab.phase() == "ended")
    problems = lab.by_id("problems").text
    check("the server ended (status 3) before binding its port" in problems
          and "no socket for you" in problems,
          f"the page reports the dead server and its standard error: "
          f"{problems!r}")
    lab.shot("dead-server")
    lab.nothing_left()


CASES = {"level2": level2, "level6": level6, "badrule": badrule,
         "dead": dead}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--lab", required=True)
    p.add_argument("--programs", required=True)
    p.add_argument("--chart", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    require()
    lab = Lab(args, dead_programs(args.work) if args.case == "dead" else
              None)
    try:
        gate(lab.port, lab.token)
        CASES[args.case](lab)
    except Failed as e:
        print(f"FAILED: {e}", file=sys.stderr)
        try:
            lab.shot("failed")
        except Exception:
            pass
        return 1
    finally:
        lab.close()
    lab.nothing_left()
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
