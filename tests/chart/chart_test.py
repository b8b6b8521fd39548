#!/usr/bin/env python3
"""Runs the real programs and checks the sequence chart drawn from their
traces: arc by arc for the level-2 run whose losses are known, the handshake
and the counts for a level-4 run, and the refusal of traces that cannot be
read (cut short, written at debug 0, of two different runs); and a client
started before its server.

    chart_test.py level2|level4|level5|level6|first_lost|refusals|
                  client_first|texts|no_resender|timed|link|queue_full|
                  late_stamp|syn_copy
        --tool brel_chart.py
        --client PATH --server PATH [--debug0-client PATH
        --debug0-server PATH] --work DIR

The programs bind the fixed UDP ports: ctest runs this in a network
namespace of its own, or under the brel_udp_ports lock where none can be
made (tests/CMakeLists.txt, brel_ports_test).
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading

# The engine's message table: the lines counted below are looked up by name.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))), "tools", "brelchart"))
import brel_messages as msgs  # noqa: E402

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
HERE = os.path.dirname(os.path.abspath(__file__))


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAILED: {what}", file=sys.stderr)


class Program:
    """A program with its output read through a pipe into a file; waits
    on what it printed without polling."""

    def __init__(self, path, log, stdin=subprocess.DEVNULL, env=None):
        self.log = open(log, "wb")
        self.proc = subprocess.Popen([path], stdin=stdin,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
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


def run(client, server, lines, work, name, server_env=None):
    """One run: the server, then the client on the given lines; returns the
    paths of the client's and the server's traces."""
    os.makedirs(work, exist_ok=True)
    clog = os.path.join(work, f"{name}_client.log")
    slog = os.path.join(work, f"{name}_server.log")
    srv = Program(server, slog, env=server_env)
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
    base = os.path.join(args.work, "first")
    chart(args.tool, clog, slog, "-o", base)
    drawn = msc_arcs(base + ".msc")
    check(drawn[:len(alone)] == [r.replace("-> server", "-> nowhere")
                                 for r in alone],
          f"the copies sent before the server listened reach no lifeline: "
          f"{drawn[:len(alone)]}")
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


MSC_ARC = re.compile(r'^\s*([cst])(->|-x)([cstu]) \[label="((?:[^"\\]|\\.)*)"')
MSC_NAMES = {"c": "client", "s": "server", "t": "resender", "u": "nowhere"}


def msc_text(label):
    """A label as mscgen draws it: only \\" is undone, \\n breaks the line
    (here: a blank), a word joiner draws nothing, trailing blanks pad."""
    parts = label.replace('\\"', '"').replace("\u2060", "").split("\\n")
    return " ".join(part.rstrip() for part in parts)


def msc_arcs(path):
    """The arcs of an .msc file, written as the event list writes them."""
    arcs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = MSC_ARC.match(line)
            if m:
                arcs.append(f"{MSC_NAMES[m.group(1)]} {m.group(2)} "
                            f"{MSC_NAMES[m.group(3)]}: "
                            f"{msc_text(m.group(4))}")
    return arcs


def msc_rows(path):
    """The drawn rows of an .msc file after its heading, as text."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = next(i for i, line in enumerate(lines) if "---" in line)
    return [line.strip() for line in lines[start + 1:] if line.strip()
            and line.strip() != "}"]


def svg_texts(path):
    """The texts an SVG drawn by mscgen shows."""
    import html
    with open(path, encoding="utf-8") as f:
        svg = f.read()
    return [html.unescape(t.strip()) for t in
            re.findall(r"<text[^>]*>([^<]*)</text>", svg)]


def arcs_of(rows):
    return [r for r in rows if " -> " in r or " -x " in r]


def check_drawing(tool, clog, slog, work, expected_rows):
    """The .msc written holds the same arcs as the event list; with mscgen
    the SVG and PNG are drawn too."""
    base = os.path.join(work, "exchange")
    r = chart(tool, clog, slog, "-o", base)
    check(r.returncode == 0, f"the chart is written: {r.stderr}")
    arcs = msc_arcs(base + ".msc")
    check(arcs == arcs_of(expected_rows),
          f"the .msc file holds the expected arcs in order: {arcs}")
    # A datagram read late is drawn level where it was sent, with a note
    # where it was read: no arc slopes across the arcs sent meanwhile.
    with open(base + ".msc", encoding="utf-8") as f:
        msc = f.read()
    check("arcskip" not in msc, "no sloped arc")
    reads = [r for r in expected_rows if " reads " in r]
    check(len(re.findall(r'note [cn] \[label="reads ', msc)) == len(reads),
          f"one note per datagram read late: {reads}")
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
    # The thread's two lines, wherever the main thread's own fell between
    # them in this run.
    start = lines.index(b"[BREL-CORE] Demarrage du thread de reception "
                        b"reseau...")
    second = lines.index(b"je vais recv", start)
    thread = [lines[start], lines[second]]
    rest = [line for i, line in enumerate(lines) if i not in (start, second)]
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


def texts(args):
    """Texts mscgen reads specially are drawn as sent: a backslash (mscgen
    does not undo a doubled one), a backslash before an n (a line break to
    mscgen), a quote; and the heading names the loss and the time-out."""
    sent = ["back\\slash\\", "a\\nb", 'say "hi"']
    clog, slog = run(args.client, args.server, sent, args.work, "texts")
    rows = events(args.tool, clog, slog)
    check([r for r in rows if r.startswith("note server: delivered")] ==
          [f'note server: delivered: "{line}"' for line in sent],
          f"the texts as sent: {rows}")
    base = os.path.join(args.work, "texts")
    r = chart(args.tool, clog, slog, "-o", base, "--loss", "20",
              "--timeout", "1")
    check(r.returncode == 0, f"the chart is written: {r.stderr}")
    check(msc_rows(base + ".msc") and 'label="level 2, 20 % loss, time-out '
          '1 s"' in open(base + ".msc", encoding="utf-8").read(),
          "the heading names the loss rate and the time-out")
    if shutil.which("mscgen"):
        shown = [t.replace("\u2060", "") for t in svg_texts(base + ".svg")]
        for line in sent:
            check(f'delivered: "{line}"' in shown,
                  f"{line!r} drawn as sent: {shown}")
    chart(args.tool, clog, slog, "-o", base)
    with open(base + ".msc", encoding="utf-8") as f:
        check(re.search(r'label="level 2, \d+ of \d+ datagrams lost"',
                        f.read()) is not None,
              "without --loss the heading counts the datagrams lost")


def no_resender(args):
    """A level-4 server whose resender cannot start and whose first SYN-ACK
    is lost (both staged by the preloaded library): its reception thread
    answers the client's repeated SYN."""
    env = dict(os.environ, LD_PRELOAD=args.preload)
    clog, slog = run(args.client, args.server, ["un"], args.work, "alone",
                     server_env=env)
    rows = events(args.tool, clog, slog)
    check(rows[:5] == [
        "client -> server: SYN", "note server: SYN_RECEIVED",
        "server -x client: SYN-ACK",
        "note server: no resender could start",
        "client -> server: SYN (copy 2)"],
          f"the first SYN-ACK lost, no resender: {rows[:5]}")
    check(rows[5:9] == ["note server: repeated SYN: answered, no resender "
                        "runs", "server -> client: SYN-ACK (copy 2)",
                        "client -> server: ACK 0",
                        "note server: ESTABLISHED"],
          f"the reception thread answers the repeated SYN: {rows[5:9]}")
    check(not any(r.startswith("resender") for r in rows),
          "no resender on the chart")
    check([r for r in rows if r.startswith("note server: delivered")] ==
          ['note server: delivered: "un"'], f"delivered once: {rows}")
    check_drawing(args.tool, clog, slog, args.work, rows)


def stamped_run(client, server, lines, work, name, client_link=None,
                server_link=None):
    """A run whose two traces go through tools/brel_stamp.py, as
    scripts/stamp_vs_capture.py runs them; returns the stamped and the
    plain traces, client's first. A link script given for one side is that
    side's BREL_LINK alone."""
    sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
    from stamp_vs_capture import stamped_program, wait_for_line
    run_dir = os.path.join(work, name)
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    def linked(script, start):
        if script is not None:
            os.environ["BREL_LINK"] = script
        try:
            return start()
        finally:
            if script is not None:
                del os.environ["BREL_LINK"]
    srv, sstamp, splain, sstamped = linked(
        server_link, lambda: stamped_program(server, run_dir, "server"))
    try:
        if not wait_for_line(splain, "[VORNE] Bind du socket BREL: OK", srv):
            sys.exit(f"{name}: the server did not start")
        cli, cstamp, cplain, cstamped = linked(
            client_link, lambda: stamped_program(
                client, run_dir, "client", stdin=subprocess.PIPE))
        cli.stdin.write("".join(f"{line}\n" for line in lines).encode())
        cli.stdin.close()
        cli.wait(120)
        cstamp.wait(10)
        wait_for_line(splain, f"[VORNE] Message Recu : {lines[-1]}", srv)
        # Stop the server once its reception thread waits again.
        with open(splain, "rb") as f:
            done = f.read().count(b"j'ai recv\n")
        subprocess.run(["timeout", "10", "sh", "-c",
                        'tail -n +1 -f --pid="$1" "$2" | grep -m"$3" -qx '
                        '"je vais recv"', "sh", str(srv.pid), splain,
                        str(done + 1)])
    finally:
        srv.terminate()
        srv.wait(10)
        sstamp.wait(10)
    return cstamped, sstamped, cplain, splain


def svg_arcs(path):
    """(y1, y2) of each arc's line in a timed chart, and the SVG text."""
    with open(path, encoding="utf-8") as f:
        svg = f.read()
    groups = re.findall(r"<g id='arc-\d+' class='arc'>(.*?)</g>", svg, re.S)
    lines = []
    for g in groups:
        m = re.search(r"<line class='hit' x1='[\d.]+' y1='(-?[\d.]+)' "
                      r"x2='[\d.]+' y2='(-?[\d.]+)'", g)
        lines.append((float(m.group(1)), float(m.group(2)), g))
    return lines, svg


def timed(args):
    """The chart against time from stamped traces, at a 1 s and a 20 ms
    time-out: the same rows as the plain traces give, one arc per
    datagram, a cross per loss, a bar per pause, a time-out mark per empty
    wait, acknowledgements sloping down to the client's read after its
    pause, a window that cuts the run, and the sender's pause drawn one
    height at both.

    The stamps are the times two stampers read each line: on a loaded
    machine one that waits for a processor stamps late, and at a 20 ms
    time-out that lateness is most of a pause (an ACK's send stamped as
    late as the client's read of it, a picture half again as tall). So the
    20 ms run's checks hold whatever the machine: the scale is the pause,
    and a read is never drawn above its send; the 1 s run's ACKs, which
    wait a whole pause, slope."""
    for unit, client, server, window in (
            ("s", args.client, args.server, "2:4"),
            ("ms", args.ms_client, args.ms_server, "0.04:0.08")):
        cst, sst, cplain, splain = stamped_run(client, server, SIX_LINES,
                                               args.work, unit)
        stamped_rows = events(args.tool, cst, sst)
        check(stamped_rows == events(args.tool, cplain, splain),
              f"{unit}: the stamped traces give the plain traces' rows")
        check(stamped_rows == LEVEL2_ROWS, f"{unit}: the six lines' rows: "
              f"{stamped_rows}")
        base = os.path.join(args.work, unit, "timed")
        r = chart(args.tool, cst, sst, "-o", base)
        check(r.returncode == 0, f"{unit}: drawn: {r.stderr}")
        check(os.path.exists(base + ".html"), f"{unit}: the page is written")
        check(not os.path.exists(base + ".msc"), f"{unit}: no causal chart")
        if shutil.which("rsvg-convert"):
            with open(base + ".png", "rb") as f:
                check(f.read(8) == b"\x89PNG\r\n\x1a\n", f"{unit}: a PNG")
        arcs, svg = svg_arcs(base + ".svg")
        with open(cplain, encoding="utf-8") as f:
            ctext = f.read()
        check(len(arcs) == len(arcs_of(LEVEL2_ROWS)),
              f"{unit}: one arc per datagram ({len(arcs)})")
        check(sum(" lost<" in g for _, _, g in arcs) == 2,
              f"{unit}: the two losses end in a cross")
        check(svg.count("class='pause'") == ctext.count("\n278\n"),
              f"{unit}: one bar per pause")
        check(svg.count("class='timeout'") ==
              ctext.count("Pas de pdu recu, envoi d'un doublon"),
              f"{unit}: one time-out mark per empty wait")
        acks = [(y1, y2) for y1, y2, g in arcs if ">ACK " in g and
                " lost<" not in g]
        # An ACK sent while the client pauses waits in its socket until the
        # pause ends; a 1 s pause leaves room for any machine's lateness.
        check(unit == "ms" or (acks and all(y2 > y1 + 20 for y1, y2 in
                                            acks)),
              f"{unit}: acknowledgements slope down to the client's read: "
              f"{acks}")
        check(all(y2 >= y1 - 0.05 for y1, y2, _ in arcs),
              f"{unit}: no arc rises from its send to its read: "
              f"{[(y1, y2) for y1, y2, _ in arcs if y2 < y1 - 0.05]}")
        bars = sorted(float(h) for h in re.findall(
            r"class='pause' [^>]*height='([\d.]+)'", svg))
        check(bars and abs(bars[len(bars) // 2] - PAUSE_PX) < 1,
              f"{unit}: the sender's pause drawn {PAUSE_PX} px tall: {bars}")
        r = chart(args.tool, cst, sst, "-o", base + "_window", "--window",
                  window)
        cut, _ = svg_arcs(base + "_window.svg")
        check(r.returncode == 0 and 0 < len(cut) < len(arcs),
              f"{unit}: --window {window} keeps {len(cut)} of {len(arcs)}")


PAUSE_PX = 110  # the height the timed chart gives the sender's pause


def edited(fixture, work, name, edits):
    """A copy of a stamped fixture with lines replaced or added: edits maps
    a 1-based line number to the lines that take its place."""
    with open(fixture, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number in sorted(edits, reverse=True):
        stamp = lines[number - 1].split("\t", 1)[0]
        lines[number - 1:number] = [f"{stamp}\t{text}" for text in
                                    edits[number]]
    path = os.path.join(work, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    return path


def link(args):
    """What the scripted link writes, read from a real stamped run with the
    link's lines added where the link writes them (right after the send):
    a corrupted payload delivered as the receiver got it, refused without
    the corruption's line; a delayed datagram drawn from where it was held
    to where it left, its rows unchanged."""
    os.makedirs(args.work, exist_ok=True)
    client = os.path.join(args.fixtures, "lost_ack_client.stamped.log")
    server = os.path.join(args.fixtures, "lost_ack_server.stamped.log")
    with open(client, encoding="utf-8") as f:
        ctext = [line.split("\t", 1)[1] for line in f.read().splitlines()]
    sent = ctext.index("Packet envoye") + 1  # of "ligne 1"
    with open(server, encoding="utf-8") as f:
        stext = [line.split("\t", 1)[1] for line in f.read().splitlines()]
    got = stext.index("Payload Data: ligne 1") + 1
    printed = stext.index("[VORNE] Message Recu : ligne 1") + 1
    # "l" (0x6c) with its lowest bit flipped is "m".
    corrupt_server = edited(server, args.work, "corrupt_server.log", {
        got: ["Payload Data: migne 1"],
        printed: ["[VORNE] Message Recu : migne 1"]})
    corrupt_client = edited(client, args.work, "corrupt_client.log", {
        sent - 1: [ctext[sent - 2],
                   "[BREL-CORE] Paquet corrompu (lien scripte)"]})
    rows = events(args.tool, corrupt_client, corrupt_server)
    check(rows[:2] == ['client -> server: DATA seq 0 "ligne 1"',
                       'note server: delivered: "migne 1"'],
          f"the corrupted payload delivered as received: {rows[:2]}")
    refused(args.tool, client, corrupt_server, "a payload changed with no "
            "corruption traced", "printed 'migne 1")

    delayed = edited(client, args.work, "delay_client.log", {
        sent - 1: [ctext[sent - 2],
                   "[BREL-CORE] Paquet retarde de 5 ms (lien scripte)"],
        sent: ["Packet envoye", "[BREL-CORE] Envoi du paquet retarde"]})
    check(events(args.tool, delayed, server) ==
          events(args.tool, client, server), "a delay changes no row")
    base = os.path.join(args.work, "delay")
    r = chart(args.tool, delayed, server, "-o", base)
    check(r.returncode == 0, f"drawn: {r.stderr}")
    arcs, svg = svg_arcs(base + ".svg")
    check("held 5 ms by the link" in arcs[0][2] and "stroke-dasharray" in
          arcs[0][2], "the delayed datagram shows where it was held")
    check(not any("held" in g for _, _, g in arcs[1:]), "only that one")


def page_events(path):
    """The events a page steps through, as its data block holds them."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.index('{"title": ')
    return json.JSONDecoder().raw_decode(text, start)[0]["events"]


def late_stamp(args):
    """A stamper woken late: a line is stamped when its stamper reads it,
    so on a loaded machine the client's first send was stamped 1.3 ms after
    the server's read of it. With the server's first ACK held by the link,
    that send is the chart's first moment and the read came before it:
    still every datagram is drawn, every arc runs down (read after sent),
    and the page reads each event after it was sent."""
    os.makedirs(args.work, exist_ok=True)
    client = os.path.join(args.fixtures, "lost_ack_client.stamped.log")
    server = os.path.join(args.fixtures, "lost_ack_server.stamped.log")
    with open(client, encoding="utf-8") as f:
        clines = [line.split("\t", 1) for line in f.read().splitlines()]
    with open(server, encoding="utf-8") as f:
        slines = [line.split("\t", 1) for line in f.read().splitlines()]
    ctext = [text for _, text in clines]
    stext = [text for _, text in slines]
    sent = float(clines[ctext.index("Packet envoye")][0])
    # The server's lines from its first read to its next wait.
    first = stext.index("j'ai recv") - 1
    last = stext.index("procède au app_buffer_get", first)
    for k in range(first, last + 1):
        slines[k][0] = f"{sent - 0.0013:.6f}"
    ack_sent = stext.index("envoi du pdu ACK vers l'adresse :", first) + 4
    slines[last + 1:last + 1] = [[f"{sent + 0.1:.6f}",
                                  "[BREL-CORE] Envoi du paquet retarde"]]
    slines[ack_sent:ack_sent] = [[slines[ack_sent][0], "[BREL-CORE] Paquet "
                                  "retarde de 100 ms (lien scripte)"]]
    late = os.path.join(args.work, "late_server.stamped.log")
    with open(late, "w", encoding="utf-8") as f:
        f.write("".join(f"{t}\t{text}\n" for t, text in slines))
    rows = events(args.tool, client, late)
    check(rows[0] == 'client -> server: DATA seq 0 "ligne 1"',
          f"the first row is the first message: {rows[:1]}")
    base = os.path.join(args.work, "late")
    r = chart(args.tool, client, late, "-o", base)
    check(r.returncode == 0, f"drawn: {r.stderr}")
    arcs, svg = svg_arcs(base + ".svg")
    check(len(arcs) == len(arcs_of(rows)),
          f"one arc per datagram: {len(arcs)} of {len(arcs_of(rows))}")
    check(arcs and 'ligne 1&quot;</text>' in arcs[0][2],
          "the first message's arc is drawn")
    check(all(y2 >= y1 for y1, y2, _ in arcs),
          f"every arc runs down: {[(y1, y2) for y1, y2, _ in arcs]}")
    page = page_events(base + ".html")
    check(all(e["read"] is None or e["read"] >= e["sent"] for e in page),
          f"the page reads each event after it was sent: "
          f"{[(e['sent'], e['read']) for e in page]}")


WINDOW_LINES = [f"ligne {k}" for k in range(1, 13)]
TIMEOUT_GBN = re.compile(r"^note client: time-out: (\d+) message\(s\) from "
                         r"(\d+) sent again$")
TIMEOUT_SR = re.compile(r"^note client: time-out of (\d+): sent again$")
GAP_SR = re.compile(r"^note client: ACK of (\d+) missing after \d+ later "
                    r"ACK\(s\): sent again$")
DATA_ARC = re.compile(r'^client -[>x] server: DATA seq (\d+) "([^"]*)"'
                      r'(?: \(copy (\d+)\))?')
DELIVERED = re.compile(r'(?:delivered: |then kept \d+ )"([^"]*)"')


def one_arc_per_datagram(rows, ctext, stext):
    """Checks that the rows draw one arc for each datagram the two traces
    say was sent, and returns the arcs. A client whose SYN-ACK comes late
    (a loaded machine) sends its SYN again with only the doublon line."""
    client_lines = ctext.split("\n")
    sends = sum(1 for t in client_lines
                if t in (msgs.line("DATA_SENT"), msgs.line("SYN_RESENT"),
                         msgs.title("TITLE_SYN_TO"),
                         msgs.title("TITLE_ACK_TO")) or
                msgs.match("WINDOW_RESENT", t))
    server_sends = (stext.count(msgs.title("TITLE_ACK_TO")) +
                    stext.count(msgs.title("TITLE_SYN_ACK_TO")) +
                    stext.count(msgs.line("RESENDER_RESENT")))
    arcs = [r for r in rows if " -> " in r or " -x " in r]
    check(len(arcs) == sends + server_sends,
          f"one arc per datagram: {len(arcs)} arcs, {sends} + "
          f"{server_sends} sent")
    return arcs


def syn_copy(args):
    """The traces of a real level-6 run on a loaded machine whose client sent
    its SYN twice, the SYN-ACK coming after its wait: both SYNs are arcs and
    each datagram either trace sent is one arc."""
    client = os.path.join(args.fixtures, "syn_copy_level6_client.log")
    server = os.path.join(args.fixtures, "syn_copy_level6_server.log")
    rows = events(args.tool, client, server)
    with open(client, encoding="utf-8", errors="replace") as f:
        ctext = f.read()
    with open(server, encoding="utf-8", errors="replace") as f:
        stext = f.read()
    check(ctext.split("\n").count(msgs.line("SYN_RESENT")) == 1,
          "the client sent its SYN again")
    arcs = one_arc_per_datagram(rows, ctext, stext)
    check(arcs[:2] == ["client -> server: SYN",
                       "server -> client: SYN-ACK"] and
          "client -> server: SYN (copy 2)" in arcs,
          f"both SYNs drawn: {arcs[:4]}")


def window(args, level):
    """A real level-5 or level-6 run with 20 % loss each way (the generator
    unseeded, but which datagrams it drops depends on when the ACKs come):
    every datagram one arc, every drop a lost arc, each time-out followed by
    the copies its level sends (the whole window from the oldest, or the one
    message), each message delivered once and in order, what the receiver
    did with data out of order; and the timed chart's timers and the page's
    window state from the same run, stamped."""
    cst, sst, cplain, splain = stamped_run(args.client, args.server,
                                           WINDOW_LINES, args.work,
                                           f"level{level}")
    rows = events(args.tool, cplain, splain)
    check(rows == events(args.tool, cst, sst),
          "the stamped traces give the plain traces' rows")
    with open(cplain, encoding="utf-8", errors="replace") as f:
        ctext = f.read()
    with open(splain, encoding="utf-8", errors="replace") as f:
        stext = f.read()
    arcs = one_arc_per_datagram(rows, ctext, stext)
    lost = ctext.count("Perte du paquet") + stext.count("Perte du paquet")
    check(lost > 0, "the run loses datagrams")
    check(sum(" -x " in r for r in arcs) == lost, "one lost arc per drop")
    delivered = [m for r in rows if r.startswith("note server: delivered")
                 for m in DELIVERED.findall(r)]
    check(delivered == WINDOW_LINES,
          f"each message delivered once, in order: {delivered}")
    # Each time-out and the copies that follow it; at level 6 each gap
    # that later ACKs show, and its copy.
    expired = gaps = 0
    for k, r in enumerate(rows):
        m = (TIMEOUT_GBN if level == 5 else TIMEOUT_SR).match(r)
        if not m and level == 6:
            m = GAP_SR.match(r)
            gaps += m is not None
        elif m:
            expired += 1
        if not m:
            continue
        count, first = ((int(m.group(1)), int(m.group(2))) if level == 5
                        else (1, int(m.group(1))))
        copies = [DATA_ARC.match(a) for a in rows[k + 1:]
                  if DATA_ARC.match(a)][:count]
        check([int(c.group(1)) for c in copies] ==
              list(range(first, first + count)) and
              all(c.group(3) for c in copies),
              f"{r!r} is followed by copies of {first} to "
              f"{first + count - 1}: {[c.group(0) for c in copies]}")
    check(expired == ctext.count("expiration du temporisateur"),
          "one note per time-out")
    check(gaps == ctext.count("ack manquant du message"), "one note per gap")
    # Level 6 makes good most losses at the gap the next ACKs show.
    check(expired + gaps > 0, "the run sends a copy")
    kept = sum("ahead: kept" in r for r in rows)
    thrown = sum("ahead: thrown away" in r for r in rows)
    check((thrown if level == 5 else kept) ==
          stext.count("jete" if level == 5 else "(garde)") and
          (kept if level == 5 else thrown) == 0,
          f"data ahead thrown away at level 5, kept at level 6: "
          f"{thrown} thrown away, {kept} kept")
    # Level 5's ACKs are cumulative: each one names the last message in
    # order, so none is larger than the data the server had delivered.
    if level == 5:
        highest = -1
        for r in rows:
            m = DATA_ARC.match(r)
            if r.startswith("note server: delivered"):
                highest += 1
            m = re.match(r"^server -[>x] client: ACK (\d+)$", r)
            if m and int(m.group(1)) != 4294967295:
                check(int(m.group(1)) == highest,
                      f"a cumulative ACK names the last message in order "
                      f"({highest}): {r}")
    base = os.path.join(args.work, f"level{level}", "timed")
    r = chart(args.tool, cst, sst, "-o", base, "--data-only")
    check(r.returncode == 0, f"drawn: {r.stderr}")
    arcs_drawn, svg = svg_arcs(base + ".svg")
    check(0 < len(arcs_drawn) <= len(arcs), "the data phase drawn")
    check(svg.count("<path class='timeout'") == expired,
          f"one time-out mark per time-out ({expired})")
    check("drawn larger" in svg, "the bursts drawn larger")
    timers = svg.count("class='rto'")
    if level == 5:
        check(timers >= expired + 1, f"the one timer, restarted: {timers}")
    else:
        check(timers >= len(WINDOW_LINES) + expired,
              f"a timer per message and per copy: {timers}")
    heading = ("Go-Back-N" if level == 5 else "Selective Repeat")
    check(f"level {level}: {heading}, window " in svg, "the heading names "
          "the level and the window")
    if level == 5:
        check_gbn_timers(args.tool, cst, sst, "level 5, 20 % loss")
    with open(base + ".html", encoding="utf-8") as f:
        page = f.read()
    check('"sender window (client)": "base ' in page and
          '"receiver (server)": "expects ' in page,
          "the page shows each side's window")


def level5(args):
    window(args, 5)


def level6(args):
    window(args, 6)


def tool_exchange(tool, client, server):
    """The chart tool's own reading of two traces (its Exchange)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(tool)))
    from brelchart.exchange import read_exchange
    from brelchart.trace import read_trace
    return read_exchange(read_trace(client), read_trace(server))


def check_gbn_timers(tool, client, server, what):
    """Go-Back-N's one timer runs while anything is in flight: no timer the
    chart draws spans a window line that says nothing is in flight (as the
    one after the cumulative ACK that empties the window)."""
    x = tool_exchange(tool, client, server)
    empty = [line for line, _, _, flight, _ in x.window_states
             if flight == 0]
    check(empty, f"{what}: the window is empty at some point")
    spans = [(t.start, t.end) for t in x.timers if t.kind == "rto"]
    check(spans, f"{what}: the timer is drawn")
    across = [(a, b, line) for a, b in spans for line in empty
              if a < line < b]
    check(not across, f"{what}: a timer drawn running across an empty "
          f"window (timer from line a to b, empty at line n): {across}")


def page_records(path):
    """The page's record of each datagram, from its data block."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r'<script type="application/json" id="data">(.*?)'
                  r'</script>', text, re.S)
    return json.loads(m.group(1))["events"]


RELEASED = re.compile(r"^message (\d+) garde, livre dans l'ordre$", re.M)


def first_lost(args):
    """Levels 5 and 6 with the first DATA dropped by the client's link
    (BREL_LINK; the server sends no data, so the same script leaves it
    alone): at level 5 the rest of the window is thrown away and sent
    again, and the chart's timer stops when the last ACK empties the
    window; at level 6 the next two are kept, and once the first arrives
    the page says the receiver expects the number after the kept ones it
    released with it."""
    lines = ["ligne 1", "ligne 2", "ligne 3"]
    os.environ["BREL_LINK"] = "drop data#1"
    cst, sst, cplain, splain = stamped_run(args.client, args.server, lines,
                                           args.work, "first_lost")
    del os.environ["BREL_LINK"]
    level = tool_exchange(args.tool, cst, sst).level
    rows = events(args.tool, cst, sst)
    delivered = [m for r in rows if r.startswith("note server: delivered")
                 for m in DELIVERED.findall(r)]
    check(delivered == lines, f"delivered once, in order: {delivered}")
    base = os.path.join(args.work, "first_lost", "timed")
    r = chart(args.tool, cst, sst, "-o", base, "--data-only")
    check(r.returncode == 0, f"drawn: {r.stderr}")
    if level == 5:
        check_gbn_timers(args.tool, cst, sst, "level 5, first lost")
        return
    with open(splain, encoding="utf-8", errors="replace") as f:
        released = [int(n) for n in RELEASED.findall(f.read())]
    check(released == [1, 2], f"the kept 1 and 2 released with 0: "
          f"{released}")
    records = {e["label"]: e for e in page_records(base + ".html")}
    first = records.get('DATA seq 0 "ligne 1" (copy 2)')
    check(first is not None and first["state_rows"]["receiver (server)"] ==
          "expects 3", f"once 0 arrives the receiver expects 3: "
          f"{first and first['state_rows']}")


GAP_COPY = 'client -> server: DATA seq 0 "ligne 1" (copy 2) (at a gap)'
TIMEOUT_COPY = 'client -> server: DATA seq 0 "ligne 1" (copy 3)'


def gap_resend(args):
    """Level 6: the first DATA lost (client's link) and the ACK of its
    first copy (server's link): the ACKs of the next two show the gap and
    the copy goes at once, drawn apart from the one its time-out sends
    next; every change of the time-out is drawn on the timed chart, the
    doubling at the time-out among them."""
    lines = ["ligne 1", "ligne 2", "ligne 3"]
    cst, sst, cplain, splain = stamped_run(
        args.client, args.server, lines, args.work, "gap_resend",
        client_link="drop data#1", server_link="drop ack#3")
    rows = events(args.tool, cst, sst)
    delivered = [m for r in rows if r.startswith("note server: delivered")
                 for m in DELIVERED.findall(r)]
    check(delivered == lines, f"delivered once, in order: {delivered}")
    copies = [r for r in rows if r.startswith("client -")
              and "DATA seq 0" in r]
    check(copies[1:] == [GAP_COPY, TIMEOUT_COPY],
          f"the copy at the gap, then the time-out's: {copies}")
    notes = [r for r in rows if r.startswith("note client: ")
             and "sent again" in r]
    check(notes == ["note client: ACK of 0 missing after 2 later ACK(s): "
                    "sent again", "note client: time-out of 0: sent again"],
          f"why each copy goes: {notes}")
    check(rows.index(notes[0]) < rows.index(GAP_COPY) <
          rows.index(notes[1]) < rows.index(TIMEOUT_COPY),
          "each reason before its copy")
    # The sequence chart from the plain traces, the timed one from the
    # stamped.
    base = os.path.join(args.work, "gap_resend", "chart")
    r = chart(args.tool, cplain, splain, "-o", base)
    check(r.returncode == 0, f"drawn: {r.stderr}")
    with open(base + ".msc", encoding="utf-8") as f:
        msc = [line for line in f if MSC_ARC.match(line)]
    blue = [msc_text(MSC_ARC.match(line).group(4)) for line in msc
            if 'linecolour="blue"' in line]
    check(blue == [GAP_COPY.split(": ", 1)[1]],
          f"the copy at the gap alone drawn blue: {blue}")
    base = os.path.join(args.work, "gap_resend", "timed")
    r = chart(args.tool, cst, sst, "-o", base, "--data-only")
    check(r.returncode == 0, f"drawn: {r.stderr}")
    arcs, svg = svg_arcs(base + ".svg")
    coloured = {g: re.search(r"stroke='(#[0-9a-f]+)'", g).group(1)
                for _, _, g in arcs}
    gap = [c for g, c in coloured.items() if "at a gap" in g]
    plain = [c for g, c in coloured.items() if "copy 3" in g]
    check(gap == ["#1f5fbf"] and plain == ["#000000"],
          f"the timed chart draws the two copies apart: {gap} {plain}")
    with open(cplain, encoding="utf-8", errors="replace") as f:
        ctext = f.read()
    changes = ctext.count("\ntemporisateur : ")
    check(changes >= 2 and svg.count("<path class='rto-change'") == changes,
          f"one mark per change of the time-out: {changes}")
    doubled = ctext.count("(double apres expiration)")
    check(doubled == 1 and svg.count(" x2</text>") == doubled,
          f"the doubling at the time-out drawn: {doubled}")


# A delay queue of one datagram (BREL_DELAY_QUEUE=1). At level 2 both sides
# duplicate and delay their first datagram: the first copy is held, the
# second finds the queue full. At level 5 the first two data messages are
# delayed together: the second finds the queue full.
QUEUE_FULL = "[BREL-CORE] File des retards pleine (1), paquet perdu " \
    "(lien scripte)"
QUEUE_FULL_LINKS = {
    2: ("dup data#1; delay data#1 50; dup ack#1; delay ack#1 50",
        ['client -x server: DATA seq 0 "un" (duplicated by the link) '
         '(delay queue full)',
         'server -x client: ACK 0 (duplicated by the link) (delay queue '
         'full)']),
    5: ("delay data#1-2 50",
        ['client -x server: DATA seq 1 "deux" (delay queue full)']),
}


def queue_full(args):
    """The copies a full delay queue loses, drawn as lost by the link on
    either side, in the event list, the chart, the page and its heading
    alike; every message still delivered once, in order."""
    lines = ["un", "deux", "trois"]
    level = 5 if "v5" in args.client else 2
    script, lost = QUEUE_FULL_LINKS[level]
    os.environ["BREL_LINK"] = script
    cst, sst, cplain, splain = stamped_run(args.client, args.server, lines,
                                           args.work, "queue_full")
    del os.environ["BREL_LINK"]
    with open(cplain, encoding="utf-8", errors="replace") as f:
        full = f.read().count(QUEUE_FULL + "\n")
    with open(splain, encoding="utf-8", errors="replace") as f:
        full += f.read().count(QUEUE_FULL + "\n")
    check(full == len(lost), f"the run lost {len(lost)} copies to the "
          f"full queue: {full}")
    rows = events(args.tool, cst, sst)
    # Where a lost copy's row falls depends on when the other side read.
    check(sorted(r for r in rows if " -x " in r) == sorted(lost),
          f"the copies the full queue lost, drawn lost: {rows}")
    delivered = [m for r in rows if r.startswith("note server: delivered")
                 for m in DELIVERED.findall(r)]
    check(delivered == lines, f"delivered once, in order: {delivered}")
    base = os.path.join(args.work, "queue_full", "timed")
    r = chart(args.tool, cst, sst, "-o", base)
    check(r.returncode == 0, f"drawn: {r.stderr}")
    if r.returncode != 0:
        return
    arcs, svg = svg_arcs(base + ".svg")
    # Where arcs crowd, a label keeps only its first line.
    crossed = [g for _, _, g in arcs if "l12,12" in g]
    check(len(crossed) == len(lost), f"each lost copy crossed out on the "
          f"chart: {len(crossed)}")
    check(all(g.count("(delay queue full)") <= 1 for g in crossed),
          "the remark written once")
    records = page_records(base + ".html")
    said = [e for e in records if e.get("decision", "").endswith(
        "the link's delay queue was full")]
    check(len(said) == len(lost) and all(
        "File des retards pleine (1)" in e["why"] for e in said),
          f"the page says why each copy was lost: {said}")
    with open(base + ".html", encoding="utf-8") as f:
        page = f.read()
    sent = sum(1 for e in records if "decision" in e)
    check(f"{len(lost)} of {sent} datagrams lost" in page,
          f"the heading counts the copies lost: {len(lost)} of {sent}")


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
    # A client whose socket could not be made (here its port is held): the
    # error names no cause it cannot know.
    import socket
    held = os.path.join(args.work, "held_client.log")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 13488))
        with open(held, "wb") as out:
            subprocess.run([args.client], input=b"a\n", stdout=out,
                           stderr=subprocess.DEVNULL, timeout=30)
    err = refused(args.tool, held, one_s, "a client that made no socket",
                  r"socket not created")
    check("port taken" not in err, f"no cause guessed: {err!r}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=("level2", "level4", "level5", "level6",
                                    "first_lost", "refusals",
                                    "client_first", "texts", "no_resender",
                                    "timed", "link", "late_stamp",
                                    "queue_full", "syn_copy", "gap_resend"))
    p.add_argument("--tool", required=True)
    p.add_argument("--client")
    p.add_argument("--server")
    p.add_argument("--fixtures", default=os.path.join(HERE, "fixtures"))
    p.add_argument("--preload")
    p.add_argument("--ms-client")
    p.add_argument("--ms-server")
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
