"""One session of the lab: the two programs of one configuration run by
runner.py in a network namespace of their own (or on the host), the lines
typed sent to the client's standard input, the rules sent to either side's
link by its control channel, the run read as it grows, and at the end the
saved run as the scenario command writes it (traces, timed chart, page).

Threads: the HTTP handlers call start, send_line, end_input, rule and stop;
one thread reads the runner's reports, one watches the traces. Every field
the page sees is changed under the lab's lock, and each change wakes the
event streams (Lab.changed).
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from . import live

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
RUNNER = os.path.join(HERE, "runner.py")
STAMPER = os.path.join(TOOLS, "brel_stamp.py")
CHART = os.path.join(TOOLS, "brel_chart.py")
PORTS = (13487, 13488)
WATCH_S = 0.03      # how often the traces' sizes are looked at
STDERR_SHOWN = 4000  # bytes of a program's standard error on the page

# What the saved run holds, as scripts/scenario.sh leaves it.
SAVED = ("client.log", "server.log", "client.stamped.log",
         "server.stamped.log", "client.err", "server.err", "chart.svg",
         "chart.png", "chart.html", "chart.msc")


def namespace_mode():
    """How the sessions are kept apart: ("netns", prefix) as root,
    ("userns", prefix) for a user where user namespaces are allowed,
    ("host", []) otherwise (the fixed ports must then be free)."""
    if shutil.which("unshare") and shutil.which("ip"):
        tries = ([["unshare", "-n"]] if os.geteuid() == 0 else []) + [
            ["unshare", "-rn"]]
        for prefix in tries:
            ok = subprocess.run(prefix + ["ip", "link", "set", "lo", "up"],
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode == 0
            if ok:
                return ("netns" if prefix[1] == "-n" else "userns"), prefix
    return "host", []


def ports_free():
    """Whether this host's fixed UDP ports can be bound (host mode)."""
    for port in PORTS:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def tail(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    return data[-STDERR_SHOWN:].decode("utf-8", errors="replace")


class Session:
    def __init__(self, lab, number, config):
        self.lab = lab
        self.number = number
        self.config = config
        self.dir = os.path.join(lab.work, f"s{number}")
        os.makedirs(self.dir)
        self.phase = "starting"   # running, input closed, ended
        self.problems = []        # what went wrong, with standard error
        self.rules = []           # {side, text, ok, reply}
        self.saved = []           # the saved run's files, once ended
        self.snap = None          # live.snapshot of the run so far
        self.lines = {"client": [], "server": []}
        self.proc = None
        self.stdin_open = True
        self.stopping = False
        self.control = None
        self.control_lock = threading.Lock()
        self.finish_lock = threading.Lock()
        self.finished = False

    # -- start -------------------------------------------------------------

    def start(self):
        """Starts the runner; returns an error text or None."""
        lab = self.lab
        if lab.mode == "host" and not ports_free():
            return ("UDP port 13487 or 13488 is in use on this host (no "
                    "network namespace can be made here): stop the program "
                    "holding it and start again")
        client, server = self.config.paths()
        control = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        control.bind(os.path.join(self.dir, "lab.sock"))
        self.control = control
        command = lab.prefix + [sys.executable, "-B", RUNNER, self.dir,
                                server, client, STAMPER,
                                "0" if lab.mode == "host" else "1"]
        with open(os.path.join(self.dir, "runner.err"), "wb") as err:
            self.proc = subprocess.Popen(
                command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=err, cwd=self.dir, start_new_session=True)
        threading.Thread(target=self._reports, daemon=True).start()
        threading.Thread(target=self._watch, daemon=True).start()
        return None

    # -- what the page does ------------------------------------------------

    def send_line(self, text):
        text = text.replace("\r", "").replace("\n", " ")
        with self.lab.lock:
            if self.phase != "running" or not self.stdin_open:
                return "no client is reading its input now"
            try:
                self.proc.stdin.write(text.encode("utf-8") + b"\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                return "the client no longer reads its input"
        return None

    def end_input(self):
        with self.lab.lock:
            if not self.stdin_open:
                return None
            self.stdin_open = False
            if self.phase == "running":
                self.phase = "input closed"
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        self.lab.changed()
        return None

    def rule(self, side, text):
        """Sends one message to a side's link; returns (accepted, reply)."""
        path = os.path.join(self.dir, side + ".ctl")
        text = text.strip()
        with self.control_lock:
            if self.phase == "ended":
                ok, reply = False, "the session has ended"
            elif not os.path.exists(path):
                ok, reply = False, f"the {side} has not started yet"
            else:
                ok, reply = self._ask(path, text)
        with self.lab.lock:
            self.rules.append({"side": side, "text": text, "ok": ok,
                               "reply": reply})
        self.lab.changed()
        return ok, reply

    def _ask(self, path, text):
        s = self.control
        s.setblocking(False)
        try:  # an answer that came too late for an earlier question
            while True:
                s.recv(8192)
        except BlockingIOError:
            pass
        s.settimeout(2)
        try:
            s.sendto(text.encode("utf-8"), path)
            reply = s.recv(8192).decode("utf-8", errors="replace")
        except (FileNotFoundError, ConnectionRefusedError):
            return False, "that program is no longer running"
        except socket.timeout:
            return False, "no answer from that program's link"
        if reply == "ok":
            return True, reply
        return False, reply.removeprefix("refused: ")

    def stop(self):
        """Ends the session now: every process of it killed, its namespace
        gone with them."""
        with self.lab.lock:
            if self.phase == "ended":
                return
            self.stopping = True
        self._kill()
        self._finish()

    def _kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                os.killpg(self.proc.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.02)
        else:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass

    # -- threads -----------------------------------------------------------

    def _problem(self, what, side=None):
        err = tail(os.path.join(self.dir, side + ".err")) if side else ""
        with self.lab.lock:
            self.problems.append({"what": what, "side": side,
                                  "stderr": err})
        self.lab.changed()

    def _reports(self):
        """The runner's reports, until it ends."""
        for raw in self.proc.stdout:
            word, _, value = raw.decode().strip().partition(" ")
            if word == "ready":
                with self.lab.lock:
                    if self.phase == "starting":
                        self.phase = "running"
                self.lab.changed()
            elif word == "no-bind":
                self._problem("the server did not start: it hung without "
                              "binding its port for 10 s" if value == "hung"
                              else f"the server ended (status {value}) "
                              f"before binding its port", "server")
            elif word == "server-ended":
                self._problem(f"the server ended (status {value}) while "
                              f"the client ran", "server")
            elif word == "client-ended" and value != "0":
                self._problem(f"the client ended with status {value}",
                              "client")
        self.proc.wait()
        with self.lab.lock:
            stopping = self.stopping
        if not stopping:
            if self.proc.returncode not in (0, 1):
                self._problem(f"the session's runner ended with status "
                              f"{self.proc.returncode}: "
                              f"{tail(os.path.join(self.dir, 'runner.err'))}")
            # Whatever is left of the group (nothing, normally).
            self._kill()
            self._finish()

    def _watch(self):
        """Reads the traces again whenever they grow."""
        sizes = None
        while True:
            with self.lab.lock:
                ended = self.phase == "ended"
            now = tuple(self._size(side) for side in ("client", "server"))
            if now != sizes:
                sizes = now
                self._read()
            if ended:
                return
            time.sleep(WATCH_S)

    def _size(self, side):
        try:
            return os.stat(os.path.join(self.dir,
                                        side + ".stamped.log")).st_size
        except OSError:
            return -1

    def _read(self):
        lines = {side: live.trace_lines(os.path.join(
            self.dir, side + ".stamped.log")) for side in ("client", "server")}
        try:
            snap = live.snapshot(self.dir, self.config.timeout_ms / 1000)
        except Exception as e:  # a drawing that fails on a run half read
            self.lab.log(f"session {self.number}: not drawn yet: {e!r}")
            snap = None
        with self.lab.lock:
            self.lines = lines
            if snap is not None:
                self.snap = snap
        self.lab.changed()

    def _finish(self):
        """The saved run, once: the chart and the page as the scenario
        command draws them (stamped traces, else plain)."""
        with self.finish_lock:
            if self.finished:
                return
            self.finished = True
            self._save()

    def _save(self):
        for side in ("client", "server"):
            err = tail(os.path.join(self.dir, side + ".err"))
            if err and not any(p["side"] == side for p in self.problems):
                self._problem(f"the {side} wrote to its standard error",
                              side)
        self._read()
        args = ["--timeout", f"{self.config.timeout_ms / 1000:.3f}"]
        if self.config.level >= 5:
            args.append("--data-only")
        base = os.path.join(self.dir, "chart")
        c, s = (os.path.join(self.dir, n) for n in ("client", "server"))
        for suffix, extra in ((".stamped.log", args), (".log", args[:2])):
            if subprocess.run([sys.executable, "-B", CHART, c + suffix,
                               s + suffix, "-o", base] + extra,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
        saved = [n for n in SAVED if os.path.exists(os.path.join(self.dir,
                                                                 n))]
        with self.lab.lock:
            self.saved = saved
            self.phase = "ended"
            self.stdin_open = False
        if self.control is not None:
            self.control.close()
        self.lab.changed()

    # -- what the page sees ------------------------------------------------

    def state(self):
        """REQUIRES: the lab's lock held."""
        return {"number": self.number, "config": self.config.describe(),
                "phase": self.phase, "input_open": self.stdin_open,
                "problems": list(self.problems), "rules": list(self.rules),
                "saved": list(self.saved)}
