"""The lab's web server: loopback only, one page, its event stream and its
few actions, each request refused (403) unless it carries the lab's token
and a Host header naming the loopback, so that neither another user of the
machine nor a web page open in the same browser can start programs or act
on a link. One session at a time.

Threads: one per request (ThreadingHTTPServer); the event streams wait on
the lab's condition and wake when anything the page shows changes.
"""

import http.server
import json
import mimetypes
import os
import secrets
import sys
import threading
import urllib.parse

from . import configs
from .page import PAGE
from .session import SAVED, Session, namespace_mode

KEEPALIVE_S = 15
MAX_BODY = 16384
SIDES = ("client", "server")


class Lab:
    """What one brel-lab holds: its token, its programs, its work folder,
    how it keeps sessions apart, and the session of the moment."""

    def __init__(self, programs, work, mode=None):
        self.programs = programs
        self.work = work
        self.token = secrets.token_urlsafe(24)
        self.configs = configs.available(programs)
        self.mode, self.prefix = mode or namespace_mode()
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.version = 0
        self.session = None
        self.sessions = 0
        self.port = None

    def changed(self):
        with self.cond:
            self.version += 1
            self.cond.notify_all()

    def log(self, what):
        print(f"brel-lab: {what}", file=sys.stderr, flush=True)

    def start(self, key):
        config = next((c for c in self.configs if c.key == key), None)
        if config is None:
            return "no such configuration"
        with self.lock:
            if self.session is not None and self.session.phase != "ended":
                return "a session is running: stop it first"
            self.sessions += 1
            session = Session(self, self.sessions, config)
            self.session = session
        error = session.start()
        if error is not None:
            with self.lock:
                session.phase = "ended"
                session.problems.append({"what": error, "side": None,
                                         "stderr": ""})
        self.changed()
        return error

    def state(self):
        """REQUIRES: the lock held."""
        return {"mode": self.mode, "configs": [c.describe() for c in
                                               self.configs],
                "session": None if self.session is None else
                self.session.state()}

    def stop_all(self):
        with self.lock:
            session = self.session
        if session is not None:
            session.stop()


def allowed_hosts(port):
    names = ("127.0.0.1", "localhost", "[::1]")
    return set(names) | {f"{n}:{port}" for n in names}


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "brel-lab"
    lab = None  # set by serve()

    def log_message(self, fmt, *args):  # the terminal shows the URL only
        pass

    # -- the gate ----------------------------------------------------------

    def gate(self):
        """The path and query when the request may be answered; None after
        answering 403."""
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        token = (query.get("token") or [""])[0]
        host = self.headers.get("Host", "")
        if host not in allowed_hosts(self.lab.port) or not (
                secrets.compare_digest(token.encode(),
                                       self.lab.token.encode())):
            self.reply(403, b"forbidden\n", "text/plain")
            return None
        return url.path, query

    def reply(self, status, body, ctype, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def json(self, status, obj):
        self.reply(status, json.dumps(obj).encode(), "application/json")

    # -- requests ----------------------------------------------------------

    def do_GET(self):
        got = self.gate()
        if got is None:
            return
        path, query = got
        if path == "/":
            self.reply(200, PAGE.encode("utf-8"), "text/html; charset=utf-8",
                       [("Content-Security-Policy",
                         "default-src 'none'; script-src 'unsafe-inline'; "
                         "style-src 'unsafe-inline'; connect-src 'self'; "
                         "img-src 'self' data:; frame-ancestors 'none'")])
        elif path == "/events":
            self.events()
        elif path == "/api/state":
            with self.lab.lock:
                self.json(200, self.lab.state())
        elif path.startswith("/files/"):
            self.saved_file(path)
        else:
            self.reply(404, b"not found\n", "text/plain")

    def do_POST(self):
        got = self.gate()
        if got is None:
            return
        path, _ = got
        length = int(self.headers.get("Content-Length") or 0)
        if self.headers.get("Content-Type") != "application/json" or (
                length > MAX_BODY):
            self.reply(400, b"expected a small JSON body\n", "text/plain")
            return
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            self.reply(400, b"bad JSON\n", "text/plain")
            return
        lab = self.lab
        with lab.lock:
            session = lab.session
        if path == "/api/start":
            error = lab.start(str(body.get("config", "")))
            self.json(200, {"ok": error is None, "error": error})
            return
        if session is None:
            self.json(200, {"ok": False, "error": "no session"})
            return
        if path == "/api/line":
            error = session.send_line(str(body.get("text", "")))
            self.json(200, {"ok": error is None, "error": error})
        elif path == "/api/eof":
            session.end_input()
            self.json(200, {"ok": True})
        elif path == "/api/stop":
            session.stop()
            self.json(200, {"ok": True})
        elif path == "/api/rule":
            side = body.get("side")
            if side not in SIDES:
                self.json(200, {"ok": False, "error": "no such side"})
                return
            ok, reply = session.rule(side, str(body.get("text", "")))
            self.json(200, {"ok": ok, "reply": reply})
        else:
            self.reply(404, b"not found\n", "text/plain")

    def saved_file(self, path):
        parts = path.split("/")
        lab = self.lab
        with lab.lock:
            session = lab.session
            ready = session is not None and session.phase == "ended"
        if len(parts) != 4 or not ready or parts[2] != str(
                session.number) or parts[3] not in SAVED:
            self.reply(404, b"not found\n", "text/plain")
            return
        name = parts[3]
        try:
            with open(os.path.join(session.dir, name), "rb") as f:
                body = f.read()
        except OSError:
            self.reply(404, b"not found\n", "text/plain")
            return
        ctype = mimetypes.guess_type(name)[0] or "text/plain"
        if name.endswith((".log", ".err", ".msc")):
            ctype = "text/plain; charset=utf-8"
        # The chart's page is the saved page: its own script, no network.
        self.reply(200, body, ctype, [
            ("Content-Disposition", f'attachment; filename="{name}"'),
            ("Content-Security-Policy", "default-src 'none'; "
             "style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
             "img-src data:")])

    def events(self):
        """Server-Sent Events: one "update" each time something changed,
        the traces' new lines only (a stream of its own counts them)."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        lab = self.lab
        seen, sent, number = -1, {"client": 0, "server": 0}, None
        try:
            while True:
                with lab.cond:
                    if lab.version == seen:
                        lab.cond.wait(KEEPALIVE_S)
                    if lab.version == seen:
                        message = None
                    else:
                        seen = lab.version
                        message = lab.state()
                        session = lab.session
                        if session is not None:
                            if session.number != number:
                                number = session.number
                                sent = {"client": 0, "server": 0}
                            message["lines"] = {}
                            for side in SIDES:
                                lines = session.lines[side]
                                message["lines"][side] = {
                                    "from": sent[side],
                                    "lines": lines[sent[side]:]}
                                sent[side] = len(lines)
                            message["snap"] = session.snap
                if message is None:
                    self.wfile.write(b": keep-alive\n\n")
                else:
                    data = json.dumps(message, ensure_ascii=True)
                    self.wfile.write(b"event: update\ndata: " +
                                     data.encode() + b"\n\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            return


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve(lab, port=0):
    """Binds 127.0.0.1 (PORT, or one the system picks); returns the server
    and its URL."""
    handler = type("LabHandler", (Handler,), {"lab": lab})
    httpd = Server(("127.0.0.1", port), handler)
    lab.port = httpd.server_address[1]
    url = f"http://127.0.0.1:{lab.port}/?token={lab.token}"
    return httpd, url
