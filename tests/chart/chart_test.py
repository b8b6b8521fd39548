#!/usr/bin/env python3
"""Runs the real programs and checks the sequence chart drawn from their
traces: arc by arc for the level-2 run whose losses are known, the handshake
and the counts for a level-4 run, and the refusal of traces that cannot be
read (cut short, written at debug 0, of two different runs); and a client
started before its server.

    chart_test.py level2|level4|refusals|client_first --tool brel_chart.py
        --client PATH --server PATH [--debug0-client PATH
        --debug0-server PATH] --work DIR

The programs bind the fixed UDP ports: ctest runs this in a network
namespace of its own, or under the brel_udp_ports lock where none can be
made (tests/CMakeLists.txt, brel_ports_test).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import threading

# The level-2 programs (20 % loss, 1 s) on six lines. The generator is
# never seeded, so each process draws the same numbers every run: the
# client's sixth draw and the server's sixth drop their datagrams, that is
# the first copy of "six" and the acknowledgement of its second copy. The
# third copy is a repeat: acknowledged again, not delivered.
SIX_LINES = ["un", "deux", "trois", "quatre", "cinq", "six"]
LEVEL2_ROWS = """\
client -> server: DATA seq 0 "un"
note server: delivered: "un"
server -> client: ACK 0
client -> server: DATA seq 1 "deux"
note server: delivered: "deux"
server -> client: ACK 1
client -> server: DATA seq 0 "trois"
note server: delivered: "trois"
server -> client: ACK 0
client -> server: DATA seq 1 "quatre"
note server: delivered: "quatre"
server -> client: ACK 1
client -> server: DATA seq 0 "cinq"
note server: delivered: "cinq"
server -> client: ACK 0
client -x server: DATA seq 1 "six"
client -> server: DATA seq 1 "six" (copy 2)
note server: delivered: "six"
server -x client: ACK 1
client -> server: DATA seq 1 "six" (copy 3)
note server: acknowledged again, not delivered
server -> client: ACK 1""".split("\n")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAILED: {what}", file=sys.stderr)


class Program:
    """A program with its output read through a pipe into a file; waits
    on what it printed without polling."""

    def __init__(self, path, log, stdin=subprocess.DEVNULL):
        self.log = open(log, "wb")
        self.proc = subprocess.Popen([path], stdin=stdin,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.cond = threading.Condition()
        self.text = b""
        self.ended = False
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(65536), b""):
            self.log.write(chunk)
            with self.cond:
                self.text += chunk
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_for(self, pattern, count, seconds):
        with self.cond:
            return self.cond.wait_for(
                lambda: self.text.count(pattern) >= count or self.ended,
                seconds) and self.text.count(pattern) >= count

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)
        self.reader.join(10)
        self.log.close()


def run(client, server, lines, work, name):
    """One run: the server, then the client on the given lines; returns the
    paths of the client's and the server's traces."""
    os.makedirs(work, exist_ok=True)
    clog = os.path.join(work, f"{name}_client.log")
    slog = os.path.join(work, f"{name}_server.log")
    srv = Program(server, slog)
    try:
        if not srv.wait_for(b"[VORNE] Bind du socket BREL: OK", 1, 10):
            sys.exit(f"{name}: the server did not start (port taken?)")
        with open(clog, "wb") as out:
            subprocess.run([client], input="".join(
                f"{line}\n" for line in lines).encode(), stdout=out,
                stderr=subprocess.STDOUT, timeout=120, check=True)
        if not srv.wait_for(b"[VORNE] Message Recu : ", len(lines), 10):
            sys.exit(f"{name}: the server printed fewer messages than sent")
        # The reception thread may still be finishing its last datagram:
        # stop the server once it waits in its receive again.
        with srv.cond:
            done = srv.text.count(b"j'ai recv\n")
        srv.wait_for(b"je vais recv\n", done + 1, 10)
    finally:
        srv.stop()
    return clog, slog


def client_first(args):
    """A client started alone resends its first message to no one until the
    server starts: those copies are drawn as reaching no one."""
    os.makedirs(args.work, exist_ok=True)
    clog = os.path.join(args.work, "first_client.log")
    slog = os.path.join(args.work, "first_server.log")
    cli = Program(args.client, clog, stdin=subprocess.PIPE)
    cli.proc.stdin.write(b"un\n")
    cli.proc.stdin.close()
    resend = b"Pas de pdu recu, envoi d'un doublon\n"
    if not cli.wait_for(resend, 2, 10):
        sys.exit("the client did not resend")
    srv = Program(args.server, slog)
    try:
        cli.proc.wait(30)
        cli.reader.join(10)
        cli.log.close()
        srv.wait_for(b"[VORNE] Message Recu : ", 1, 10)
        with srv.cond:
            done = srv.text.count(b"j'ai recv\n")
        srv.wait_for(b"je vais recv\n", done + 1, 10)
    finally:
        srv.stop()
    rows = events(args.tool, clog, slog)
    alone = [r for r in rows if r.endswith("(no server listening yet)")]
    check(len(alone) >= 2 and rows[:len(alone)] == alone,
          f"the first copies reach no one: {rows}")
    check(rows[len(alone):] == [
        f'client -> server: DATA seq 0 "un" (copy {len(alone) + 1})',
        'note server: delivered: "un"', "server -> client: ACK 0"],
          f"the next copy is delivered and acknowledged: {rows}")


def chart(tool, clog, slog, *extra):
    return subprocess.run([sys.executable, tool, clog, slog, *extra],
                          capture_output=True, text=True, timeout=60)


def events(tool, clog, slog):
    r = chart(tool, clog, slog, "--events")
    check(r.returncode == 0, f"the chart of {clog} is drawn: {r.stderr}")
    return r.stdout.splitlines()


MSC_ARC = re.compile(r'^\s*([cst])(->|-x)([cst]) \[label="((?:[^"\\]|\\.)*)"')
MSC_NAMES = {"c": "client", "s": "server", "t": "resender"}


def msc_arcs(path):
    """The arcs of an .msc file, written as the event list writes them."""
    arcs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = MSC_ARC.match(line)
            if m:
                label = re.sub(r"\\(.)", r"\1", m.group(4))
                arcs.append(f"{MSC_NAMES[m.group(1)]} {m.group(2)} "
                            f"{MSC_NAMES[m.group(3)]}: {label}")
    return arcs


def arcs_of(rows):
    return [r for r in rows if " -> " in r or " -x " in r]


def check_drawing(tool, clog, slog, work, expected_rows):
    """The .msc written holds the same arcs as the event list; with mscgen
    the SVG and PNG are drawn too."""
    base = os.path.join(work, "exchange")
    r = chart(tool, clog, slog, "-o", base)
    check(r.returncode == 0, f"the chart is written: {r.stderr}")
    check(msc_arcs(base + ".msc") == arcs_of(expected_rows),
          "the .msc file holds the expected arcs in order")
    if shutil.which("mscgen"):
        with open(base + ".png", "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", "a PNG is drawn")
        with open(base + ".svg", encoding="utf-8") as f:
            check("<svg" in f.read(), "an SVG is drawn")
    else:
        print("mscgen not installed: the drawing is not checked")


def cut(path, work, name, keep):
    """A copy of a trace holding only its first keep lines."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    out = os.path.join(work, name)
    with open(out, "wb") as f:
        f.write(b"\n".join(lines[:keep]) + b"\n")
    return out


def server_start_orders(path, work):
    """Copies of a server's trace with its reception thread's first two lines
    written after, then before, the program's line on its new socket: the two
    threads write them in either order. [(order, path)]"""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    start = lines.index(b"[BREL-CORE] Demarrage du thread de reception "
                        b"reseau...")
    thread = lines[start:start + 2]
    check(thread[1:] == [b"je vais recv"], f"the thread's first lines: {thread}")
    rest = lines[:start] + lines[start + 2:]
    program = b"[VORNE] Creation du socket BREL: OK"
    at = rest.index(program)
    orders = []
    for order, block in (("program first", [program] + thread),
                         ("thread first", thread + [program])):
        out = os.path.join(work, order.replace(" ", "_") + "_server.log")
        with open(out, "wb") as f:
            f.write(b"\n".join(rest[:at] + block + rest[at + 1:]))
        orders.append((order, out))
    return orders


def line_of(path, text, nth=-1):
    """1-based number of the nth line (default: the last) equal to text."""
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8", "replace").split("\n")
    found = [i + 1 for i, line in enumerate(lines) if line == text]
    return found[nth]


ERROR = re.compile(r"^brel_chart: [^:]+:(\d+): ")


def refused(tool, clog, slog, what, words):
    """The tool refuses the pair with one error naming a line, and writes
    no chart."""
    work = os.path.dirname(clog)
    base = os.path.join(work, "refused")
    for ext in (".msc", ".svg", ".png"):
        if os.path.exists(base + ext):
            os.remove(base + ext)
    r = chart(tool, clog, slog, "-o", base)
    err = r.stderr.strip().split("\n")
    check(r.returncode == 1, f"{what}: refused with status 1 "
          f"(got {r.returncode}, {r.stderr!r})")
    check(len(err) == 1 and ERROR.match(err[0]) is not None,
          f"{what}: one error naming a line ({r.stderr!r})")
    check(re.search(words, r.stderr) is not None,
          f"{what}: the error says {words!r} ({r.stderr!r})")
    check(not any(os.path.exists(base + ext) for ext in (".msc", ".svg",
                                                          ".png")),
          f"{what}: no chart written")
    return r.stderr


def level2(args):
    clog, slog = run(args.client, args.server, SIX_LINES, args.work, "six")
    rows = events(args.tool, clog, slog)
    for k, (got, want) in enumerate(zip(rows, LEVEL2_ROWS)):
        check(got == want, f"row {k + 1}: {got!r}, expected {want!r}")
    check(len(rows) == len(LEVEL2_ROWS),
          f"{len(rows)} rows, expected {len(LEVEL2_ROWS)}")
    check_drawing(args.tool, clog, slog, args.work, LEVEL2_ROWS)

    # Cut short: the client's trace without its close, or cut inside a
    # block; the server's trace inside the handling of the repeat, or
    # before it received the last copy.
    close = line_of(clog, "[BREL] Appel de la fonction :  brel_close")
    refused(args.tool, cut(clog, args.work, "c_noclose.log", close - 1), slog,
            "client trace without its close", "cut short")
    refused(args.tool, cut(clog, args.work, "c_half.log", 100), slog,
            "client trace cut in a block", "cut short")
    repeat = line_of(slog, "PDU data recu (Doublon)")
    refused(args.tool, clog, cut(slog, args.work, "s_repeat.log", repeat),
            "server trace cut while it handles a datagram", "cut short")
    # Cut where the reception thread waits for the third copy of "six".
    last = line_of(slog, "j'ai recv")
    with open(slog, "rb") as f:
        before = f.read().split(b"\n")[:last - 1]
    waiting = max(i for i, line in enumerate(before)
                  if line == b"je vais recv")
    refused(args.tool, clog, cut(slog, args.work, "s_early.log", waiting + 1),
            "server trace ending before the last copy",
            r'ends here, before the server received '
            r'DATA seq 1 "six" \(copy 3\)')


def level4(args):
    lines = ["un", "deux", "trois"]
    clog, slog = run(args.client, args.server, lines, args.work, "hs")
    rows = events(args.tool, clog, slog)
    # The handshake: the first draws of each process keep the SYN and the
    # first SYN-ACK; the client answers the first SYN-ACK with an ACK, and
    # that ACK establishes the connection.
    check(rows[:3] == ["client -> server: SYN", "note server: SYN_RECEIVED",
                       "server -> client: SYN-ACK"],
          f"the chart opens with the handshake: {rows[:3]}")
    first_ack = rows.index("client -> server: ACK 0")
    check(rows[first_ack + 1] == "note server: ESTABLISHED",
          "the first ACK establishes the connection")
    check(rows.count("note server: ESTABLISHED") == 1, "established once")
    ends = [i for i, r in enumerate(rows) if r == "note resender: resender "
            "ends"]
    check(len(ends) == 1 and ends[0] > first_ack,
          "the resender ends once, after the connection is established")
    # The resender's copies run from 2 up, each read by the client or lost.
    copies = [r for r in rows if r.startswith("resender ")]
    with open(slog, "rb") as f:
        server_text = f.read().decode("utf-8", "replace")
    with open(clog, "rb") as f:
        client_text = f.read().decode("utf-8", "replace")
    check(len(copies) == server_text.count("TESA: je renvoie le Syn ack"),
          "one arc per copy the resender sent")
    for k, r in enumerate(copies):
        check(r.endswith(f"SYN-ACK (copy {k + 2})"), f"copy numbers: {r}")
    check(sum(" -x " in r for r in rows) ==
          server_text.count("[BREL-CORE] Perte du paquet") +
          client_text.count("[BREL-CORE] Perte du paquet"),
          "one lost arc per datagram the emulators dropped")
    check([r for r in rows if r.startswith("note server: delivered")] ==
          [f'note server: delivered: "{line}"' for line in lines],
          "every message delivered once, in order")
    check(all(" -> " in r or " -x " in r or r.startswith("note ")
              or " reads " in r for r in rows), "only arcs, reads and notes")
    check_drawing(args.tool, clog, slog, args.work, rows)


def refusals(args):
    one, one_s = run(args.client, args.server, ["a", "b", "c"], args.work,
                     "abc")
    other, other_s = run(args.client, args.server, ["x", "y", "z"],
                         args.work, "xyz")
    check(chart(args.tool, one, one_s, "--events").returncode == 0,
          "a whole run is drawn")
    d0, d0_s = run(args.debug0_client, args.debug0_server, ["a"], args.work,
                   "debug0")
    refused(args.tool, d0, one_s, "client trace at debug 0", "BREL_DEBUG=0")
    refused(args.tool, one, d0_s, "server trace at debug 0", "BREL_DEBUG=0")
    # Same datagrams, other texts: the server printed what this client
    # never sent.
    refused(args.tool, one, other_s, "traces of two runs", "do not belong")
    refused(args.tool, one_s, one, "traces given the wrong way round",
            "server.s trace")
    for order, server_trace in server_start_orders(one_s, args.work):
        refused(args.tool, server_trace, one,
                f"traces given the wrong way round, {order}", "server.s trace")
    empty = cut(one, args.work, "empty.log", 0)
    refused(args.tool, empty, one_s, "empty client trace", "empty|cut short")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=("level2", "level4", "refusals",
                                    "client_first"))
    p.add_argument("--tool", required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--debug0-client")
    p.add_argument("--debug0-server")
    p.add_argument("--work", required=True)
    args = p.parse_args()
    globals()[args.case](args)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
