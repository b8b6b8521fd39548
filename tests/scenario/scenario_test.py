#!/usr/bin/env python3
"""Runs one staged case of scripts/scenario.sh and checks its events exactly.

    scenario_test.py PROGRAMS_DIR OUT_DIR NAME      run NAME and check it
    scenario_test.py --own PROGRAMS_DIR OUT_DIR NAME
        run NAME, then a case of one's own with its values: the same files
        and the same events
    scenario_test.py --show CLIENT_LOG SERVER_LOG   print the events of a run

An event is a trace line that says what a side did (a datagram sent, lost,
copied, delayed, corrupted; a PDU taken, put aside, delivered), in the order
the side wrote it. Each case's events are listed below, side by side, so a
change to the engine or to the link that alters a case fails its test.
"""

import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
# The engine's message table: every line below is looked up by its name.
sys.path.insert(0, os.path.join(ROOT, "tools", "brelchart"))
import brel_messages as msgs  # noqa: E402

LINK = {
    msgs.line("LINK_LOSS"): "lost",
    msgs.line("LINK_DUPLICATE"): "dup",
    msgs.line("LINK_CORRUPT"): "corrupt",
    msgs.line("LINK_DELAYED_SENT"): "delayed sent",
}
DELAY = msgs.pattern("LINK_DELAY")
CLIENT = {
    msgs.title("TITLE_SYN_TO"): "SYN sent",
    msgs.line("SYN_RESENT"): "SYN copy sent",
    msgs.line("SYN_ACK_GOOD"): "SYN-ACK answered",
    msgs.line("SYN_ACK_REPEAT"): "SYN-ACK repeat answered",
    msgs.line("APP_CONNECT_OK"): "connected",
    msgs.line("DATA_SENT"): "DATA sent",
    msgs.line("SW_RESENT_NOTE"): "DATA copy sent",
    msgs.line("SW_GOOD_ACK"): "ACK taken",
    msgs.line("BAD_PDU"): "PDU put aside",
}
SERVER = {
    msgs.title("TITLE_SYN_ACK_MADE"): "SYN-ACK sent",
    msgs.line("RESENDER_RESENT"): "SYN-ACK resent",
    msgs.line("SYN_REPEAT"): "SYN repeat",
    msgs.line("HANDSHAKE_ACK"): "handshake ACK",
    msgs.line("CONNECTED"): "established",
    msgs.line("UNEXPECTED"): "unexpected PDU",
    msgs.line("DATA_RECEIVED"): "DATA new",
    msgs.line("DATA_REPEAT"): "DATA repeat",
}
SENT = msgs.pattern("APP_SEND_RESULT")
DELIVERED = msgs.line("APP_RECEIVED_TEXT", 0, "")


def events(path, table):
    out = []
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace").replace("\0", "")
    for line in text.split("\n"):
        m = DELAY.match(line)
        if line in LINK:
            out.append(LINK[line])
        elif m:
            out.append(f"delay {m.group(1)} ms")
        elif line in table:
            out.append(table[line])
        elif SENT.match(line):
            out.append(f"send returned {SENT.match(line).group(1)}")
        elif line.startswith(DELIVERED):
            out.append(f"delivered '{line[len(DELIVERED):]}'")
    return out


# Levels 5 and 6: the client's application thread sends while its
# acknowledgement thread takes the ACKs and sends again on a time-out, and
# the server's main thread prints the messages while its reception thread
# takes the next datagrams; the order of the lines of two threads changes
# from run to run, so each thread's events are listed apart. A line's
# thread is known from what it says; a link line goes with the send that
# follows it (the link writes before "Packet envoye" / "Packet renvoye").
# The numbers the window lines and the close's count show depend on when an
# ACK came between two sends: they are not events.
WINDOW_CLIENT = [
    (msgs.pattern("WINDOW_FULL"), "app", "window full"),
    (msgs.pattern("WINDOW_ACK_CUMULATIVE"), "acks", "ACK {} cumulative"),
    (msgs.pattern("WINDOW_ACK_SELECTIVE"), "acks", "ACK {}"),
    (msgs.pattern("WINDOW_ACK_REPEAT"), "acks", "ACK {} repeat"),
    (msgs.pattern("WINDOW_ACK_OUTSIDE"), "acks", "ACK {} outside"),
    (msgs.pattern("WINDOW_GBN_EXPIRED"), "acks", "time-out: {} from {}"),
    (msgs.pattern("WINDOW_SR_EXPIRED"), "acks", "time-out of {}"),
    (msgs.pattern("WINDOW_RESENT"), "acks", "DATA {} resent"),
    (msgs.pattern("WINDOW_CLOSE_GAVE_UP"), "app", "close gave up"),
]
WINDOW_SERVER = [
    (msgs.pattern("DATA_RECEIVED"), "DATA {seq} new"),
    (msgs.pattern("DATA_REPEAT"), "DATA {seq} repeat"),
    (msgs.pattern("WINDOW_DATA_DISCARDED"), "DATA {seq} thrown away ({} expected)"),
    (msgs.pattern("WINDOW_DATA_KEPT"), "DATA {seq} kept ({} expected)"),
    (msgs.pattern("WINDOW_DELIVER_KEPT"), "kept {} delivered"),
    (msgs.pattern("WINDOW_DATA_OUTSIDE"), "DATA {seq} outside ({} expected)"),
]
SEQ = msgs.pattern("PDU_SEQ_NUM")


def window_events(client_path, server_path):
    """A window level's events by thread: the client's application thread
    (from the handshake on) and its acknowledgement thread, the server's
    reception thread (from its first data on) and its deliveries."""
    out = {"app": [], "acks": [], "reception": [], "deliveries": []}
    pending = []  # link events waiting for the send they belong to
    for line in lines_of(client_path):
        m = DELAY.match(line)
        if line in LINK or m:
            event = LINK.get(line) or f"delay {m.group(1)} ms"
            if event == "delayed sent":
                out["acks"].append(event)
            else:
                pending.append(event)
            continue
        for pattern, thread, text in WINDOW_CLIENT:
            m = pattern.match(line)
            if m:
                if thread == "acks" and text.startswith("DATA"):
                    out["acks"] += pending
                    pending = []
                out[thread].append(text.format(*m.groups()))
                break
        else:
            if line == msgs.line("DATA_SENT"):
                out["app"] += pending
                pending = []
                out["app"].append("DATA sent")
            elif line in CLIENT:
                out["app"] += pending
                pending = []
                out["app"].append(CLIENT[line])
            elif SENT.match(line):
                out["app"].append(f"send returned {SENT.match(line).group(1)}")
    seq = None
    for line in lines_of(server_path):
        m = SEQ.match(line)
        if m:
            seq = m.group(1)
            continue
        if line in LINK:
            out["reception"].append(LINK[line])
            continue
        if line.startswith(DELIVERED):
            out["deliveries"].append(f"delivered '{line[len(DELIVERED):]}'")
            continue
        for pattern, text in WINDOW_SERVER:
            m = pattern.match(line)
            if m:
                out["reception"].append(text.format(*m.groups(), seq=seq))
                break
        else:
            if line in SERVER and line not in (msgs.line("DATA_RECEIVED"),):
                out["reception"].append(SERVER[line])
    return out


def lines_of(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace").replace("\0", "")
    return text.split("\n")


# Each case's events, the client's then the server's, one string per step
# (a message sent, a message received), its events separated by "; ".
CASES = {
    'no-loss': (
        [
            'connected',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            "DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'lost-data': (
        [
            'connected',
            'lost; DATA sent; DATA copy sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            "DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'lost-ack': (
        [
            'connected',
            'DATA sent; DATA copy sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            "DATA new; lost; delivered 'message 1'",
            'DATA repeat',
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'premature-timeout': (
        [
            'connected',
            'DATA sent; DATA copy sent; ACK taken; send returned 11',
            'DATA sent; PDU put aside; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            "DATA new; delay 1000 ms; delivered 'message 1'",
            'DATA repeat',
            "delayed sent; DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'lost-syn': (
        [
            'SYN sent; lost; SYN copy sent; SYN-ACK answered; SYN-ACK answered; connected',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            'SYN-ACK sent; SYN-ACK resent; handshake ACK; established',
            "unexpected PDU; DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'lost-synack': (
        [
            'SYN sent; SYN-ACK answered; connected',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            'SYN-ACK sent; lost; SYN-ACK resent; handshake ACK; established',
            "DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'lost-handshake-ack': (
        [
            'SYN sent; SYN-ACK answered; lost; SYN-ACK answered; SYN-ACK answered; connected',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            'SYN-ACK sent; SYN-ACK resent; SYN-ACK resent; handshake ACK; established',
            "unexpected PDU; DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'stale-copy': (
        [
            'connected',
            'delay 1400 ms; DATA sent; DATA copy sent; ACK taken; send returned 11',
            'DATA sent; delayed sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; PDU put aside; ACK taken; send returned 11',
        ],
        [
            "DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 1'",
            'DATA repeat',
            "DATA new; delivered 'message 4'",
        ],
    ),
    'corrupted': (
        [
            'connected',
            'DATA sent; ACK taken; send returned 11',
            'corrupt; DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            "DATA new; delivered 'message 1'",
            "DATA new; delivered 'lessage 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'random': (
        [
            'connected',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'lost; DATA sent; lost; DATA copy sent; DATA copy sent; DATA copy sent; ACK taken; send returned 11',
            'lost; DATA sent; DATA copy sent; lost; DATA copy sent; DATA copy sent; ACK taken; send returned 11',
        ],
        [
            "DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
            "DATA new; lost; delivered 'message 4'",
            'DATA repeat',
            "DATA new; lost; delivered 'message 5'",
            'DATA repeat',
        ],
    ),
}

# The window levels' cases, thread by thread (see window_events). The
# handshake is level 4's: the resender's SYN-ACK copy crosses the client's
# ACK, the client answers it too, and the second ACK reaches an established
# socket.
WINDOW_CASES = {
    'gbn-lost-data': {
        'app': [
            'SYN sent; SYN-ACK answered; SYN-ACK answered; connected',
            'DATA sent; send returned 11',
            'lost; DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'DATA sent; send returned 11',
        ],
        'acks': [
            'ACK 0 cumulative',
            'ACK 0 repeat; ACK 0 repeat',
            'time-out: 3 from 1; DATA 1 resent; DATA 2 resent; DATA 3 resent',
            'ACK 1 cumulative; ACK 2 cumulative; ACK 3 cumulative',
        ],
        'reception': [
            'SYN-ACK sent; SYN-ACK resent; handshake ACK; established; unexpected PDU',
            'DATA 0 new',
            'DATA 2 thrown away (1 expected); DATA 3 thrown away (1 expected)',
            'DATA 1 new; DATA 2 new; DATA 3 new',
        ],
        'deliveries': [
            "delivered 'message 1'; delivered 'message 2'; "
            "delivered 'message 3'; delivered 'message 4'",
        ],
    },
    'sr-lost-data': {
        'app': [
            'SYN sent; SYN-ACK answered; SYN-ACK answered; connected',
            'DATA sent; send returned 11',
            'lost; DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'DATA sent; send returned 11',
        ],
        'acks': [
            'ACK 0; ACK 2; ACK 3',
            'time-out of 1; DATA 1 resent',
            'ACK 1',
        ],
        'reception': [
            'SYN-ACK sent; SYN-ACK resent; handshake ACK; established; unexpected PDU',
            'DATA 0 new',
            'DATA 2 kept (1 expected); DATA 3 kept (1 expected)',
            'DATA 1 new; kept 2 delivered; kept 3 delivered',
        ],
        'deliveries': [
            "delivered 'message 1'; delivered 'message 2'; "
            "delivered 'message 3'; delivered 'message 4'",
        ],
    },
    'gbn-lost-ack': {
        'app': [
            'SYN sent; SYN-ACK answered; SYN-ACK answered; connected',
            'DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'DATA sent; send returned 11',
        ],
        'acks': [
            'ACK 1 cumulative; ACK 2 cumulative; ACK 3 cumulative',
        ],
        'reception': [
            'SYN-ACK sent; SYN-ACK resent; handshake ACK; established; unexpected PDU',
            'DATA 0 new; lost',
            'DATA 1 new; DATA 2 new; DATA 3 new',
        ],
        'deliveries': [
            "delivered 'message 1'; delivered 'message 2'; "
            "delivered 'message 3'; delivered 'message 4'",
        ],
    },
    'sr-window-too-large': {
        'app': [
            'SYN sent; SYN-ACK answered; SYN-ACK answered; connected',
            'DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'window full; DATA sent; send returned 11',
            'DATA sent; send returned 11',
        ],
        'acks': [
            'ACK 1; ACK 2; ACK 3',
            'time-out of 0; DATA 0 resent',
            'ACK 0; ACK 4; ACK 5',
        ],
        'reception': [
            'SYN-ACK sent; SYN-ACK resent; handshake ACK; established; unexpected PDU',
            'DATA 0 new; lost',
            'DATA 1 new; DATA 2 new; DATA 3 new',
            'DATA 0 kept (4 expected)',
            'DATA 4 new; DATA 5 new; kept 0 delivered',
        ],
        'deliveries': [
            "delivered 'message 1'; delivered 'message 2'; "
            "delivered 'message 3'; delivered 'message 4'",
            "delivered 'message 5'; delivered 'message 6'; "
            "delivered 'message 1'",
        ],
    },
    # The stale copy of number 0 arrives while the server waits for 4 (the
    # bit a one-bit number would give it): a repeat, nothing delivered twice.
    'stale-copy-gbn': {
        'app': [
            'SYN sent; SYN-ACK answered; SYN-ACK answered; connected',
            'delay 600 ms; DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'window full; lost; DATA sent; send returned 11',
        ],
        'acks': [
            'ACK 4294967295 repeat; ACK 4294967295 repeat; ACK 4294967295 repeat',
            'time-out: 4 from 0; DATA 0 resent; DATA 1 resent; DATA 2 resent; '
            'DATA 3 resent',
            'ACK 0 cumulative; ACK 1 cumulative; ACK 2 cumulative; '
            'ACK 3 cumulative',
            'delayed sent; ACK 3 repeat',
            'time-out: 1 from 4; DATA 4 resent; ACK 4 cumulative',
        ],
        'reception': [
            'SYN-ACK sent; SYN-ACK resent; handshake ACK; established; unexpected PDU',
            'DATA 1 thrown away (0 expected); DATA 2 thrown away (0 expected); '
            'DATA 3 thrown away (0 expected)',
            'DATA 0 new; DATA 1 new; DATA 2 new; DATA 3 new',
            'DATA 0 repeat',
            'DATA 4 new',
        ],
        'deliveries': [
            "delivered 'message 1'; delivered 'message 2'; "
            "delivered 'message 3'; delivered 'message 4'; "
            "delivered 'message 5'",
        ],
    },
    'stale-copy-sr': {
        'app': [
            'SYN sent; SYN-ACK answered; SYN-ACK answered; connected',
            'delay 600 ms; DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'DATA sent; send returned 11',
            'window full; lost; DATA sent; send returned 11',
        ],
        'acks': [
            'ACK 1; ACK 2; ACK 3',
            'time-out of 0; DATA 0 resent; ACK 0',
            'delayed sent; ACK 0 repeat',
            'time-out of 4; DATA 4 resent; ACK 4',
        ],
        'reception': [
            'SYN-ACK sent; SYN-ACK resent; handshake ACK; established; unexpected PDU',
            'DATA 1 kept (0 expected); DATA 2 kept (0 expected); '
            'DATA 3 kept (0 expected)',
            'DATA 0 new; kept 1 delivered; kept 2 delivered; kept 3 delivered',
            'DATA 0 repeat',
            'DATA 4 new',
        ],
        'deliveries': [
            "delivered 'message 1'; delivered 'message 2'; "
            "delivered 'message 3'; delivered 'message 4'; "
            "delivered 'message 5'",
        ],
    },
}


def window_facts(name, got):
    """What each window case is about, by name (see facts)."""
    acks, reception = got["acks"], got["reception"]
    delivered = got["deliveries"]
    resent = [e for e in acks if e.endswith(" resent")]
    if name == "gbn-lost-data":
        return {"copies sent again (the whole window from 1)": (
                    resent, ["DATA 1 resent", "DATA 2 resent",
                             "DATA 3 resent"]),
                "messages thrown away by the receiver": (
                    sum("thrown away" in e for e in reception), 2)}
    if name == "sr-lost-data":
        return {"copies sent again (only the lost one)": (
                    resent, ["DATA 1 resent"]),
                "messages kept out of order": (
                    sum(" kept (" in e for e in reception), 2)}
    if name == "gbn-lost-ack":
        return {"copies sent again": (resent, []),
                "the first ACK taken (cumulative, covering 0)": (
                    acks[:1], ["ACK 1 cumulative"])}
    if name == "sr-window-too-large":
        return {"deliveries of message 1 (the copy taken as new)": (
                    delivered.count("delivered 'message 1'"), 2),
                "the copy of 0 kept as new": (
                    reception.count("DATA 0 kept (4 expected)"), 1)}
    if name.startswith("stale-copy-"):
        return {"the stale copy taken as a repeat": (
                    reception.count("DATA 0 repeat"), 1),
                "messages delivered (each once, in order)": (
                    delivered, [f"delivered 'message {k}'"
                                for k in range(1, 6)])}
    return {}


# What each case is about, checked by name on top of the exact events so
# that a failure says what went wrong.
def facts(name, client, server):
    delivered = [e for e in server if e.startswith("delivered ")]
    sends = client.count("send returned 11")
    if name == "lost-ack":
        first = client[client.index("connected") + 1:
                       client.index("send returned 11")]
        return {"copies of message 1 sent": (
                    first.count("DATA sent") + first.count("DATA copy sent"), 2),
                "repeats acknowledged, not delivered": (
                    server.count("DATA repeat"), 1),
                "deliveries of message 1": (
                    delivered.count("delivered 'message 1'"), 1)}
    if name == "stale-copy":
        return {"deliveries of message 1 (the stale copy taken as new)": (
                    delivered.count("delivered 'message 1'"), 2),
                "deliveries of message 3 (taken as a repeat)": (
                    delivered.count("delivered 'message 3'"), 0),
                "sends the client reports as done": (sends, 4)}
    return {}


def case_values(name):
    """The fields of case name in scripts/scenario_cases.txt, as the
    command reads them: every field once, but line, a list."""
    values, current = None, None
    with open(os.path.join(ROOT, "scripts", "scenario_cases.txt"),
              encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if line.startswith("#"):
                continue
            if not line:
                current = None
                continue
            field, _, value = line.partition(": ")
            if field == "case":
                current = {"line": []} if value == name else None
                if current is not None:
                    values = current
            if current is not None:
                if field == "line":
                    current["line"].append(value)
                else:
                    current[field] = value
    return values


def run(programs, out, args):
    env = dict(os.environ, BREL_SCENARIO_PROGRAMS=programs)
    result = subprocess.run(
        [os.path.join(ROOT, "scripts", "scenario.sh"), "--out", out] + args,
        env=env, capture_output=True, text=True)
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    return result.returncode


def case_events(name, out):
    """The events of a run in out, as its case's table lists them."""
    client_log = os.path.join(out, "client.log")
    server_log = os.path.join(out, "server.log")
    if name in WINDOW_CASES:
        return window_events(client_log, server_log)
    return (events(client_log, CLIENT), events(server_log, SERVER))


def own_like(programs, out, name):
    """Runs case name, then a case of one's own with its values; both must
    write the same files and give the same events."""
    shutil.rmtree(out, ignore_errors=True)
    values = case_values(name)
    own = ["--level", values.get("level", "2"), "--name", "own"]
    for field in ("window", "seq space", "client link", "server link"):
        if field in values:
            own += ["--" + field.replace(" ", "-"), values[field]]
    own += ["--"] + (values["line"] or
                     ["message 1", "message 2", "message 3"])
    ok = True
    runs = {"named": ["--case", name], "own": own}
    for run_name, args in runs.items():
        status = run(programs, os.path.join(out, run_name), args)
        if status != 0:
            print(f"the {run_name} run ended with status {status}")
            return 1
    files = {r: sorted(os.listdir(os.path.join(out, r))) for r in runs}
    if files["named"] != files["own"]:
        ok = False
        print(f"files differ: {files['named']} against {files['own']}")
    for wanted in ("client.stamped.log", "server.stamped.log", "summary.txt"):
        if wanted not in files["own"]:
            ok = False
            print(f"the case of one's own wrote no {wanted}")
    named = case_events(name, os.path.join(out, "named"))
    mine = case_events(name, os.path.join(out, "own"))
    if named != mine:
        ok = False
        print(f"the events differ:\n  named: {named}\n  own:   {mine}")
    with open(os.path.join(out, "own", "summary.txt"), encoding="utf-8") as f:
        summary = f.read()
    if "exactly once, in order: yes" not in summary:
        ok = False
        print("the summary of one's own case has no verdict 'yes'")
    return 0 if ok else 1


def flat(steps):
    return [e for step in steps for e in step.split("; ")]


def main(argv):
    if argv[1:2] == ["--show"]:
        for name, table in ((argv[2], CLIENT), (argv[3], SERVER)):
            print(f"{name}:")
            for e in events(name, table):
                print(f"  {e!r},")
        return 0
    if argv[1:2] == ["--show-window"]:
        for thread, got in window_events(argv[2], argv[3]).items():
            print(f"{thread}:")
            for e in got:
                print(f"  {e!r},")
        return 0
    if argv[1:2] == ["--own"]:
        return own_like(*argv[2:5])
    programs, out, name = argv[1:4]
    if name not in CASES and name not in WINDOW_CASES:
        print(f"scenario_cases.txt has the case {name}, which this test "
              "lists no events for")
        return 1
    # The test's own folder: nothing of an earlier run, whoever wrote it.
    shutil.rmtree(out, ignore_errors=True)
    status = run(programs, out, ["--case", name, "--no-chart"])
    if status != 0:
        print(f"scenario.sh ended with status {status}")
        return 1
    ok = True
    for side in ("client", "server"):
        with open(os.path.join(out, f"{side}.err"), "rb") as f:
            said = f.read()
        if said:
            ok = False
            print(f"{name}: the {side} wrote on standard error:")
            sys.stdout.write(said.decode("utf-8", "replace"))
    if name in WINDOW_CASES:
        got = window_events(os.path.join(out, "client.log"),
                            os.path.join(out, "server.log"))
        for fact, (value, want) in window_facts(name, got).items():
            if value != want:
                ok = False
                print(f"{name}: {fact}: {value}, expected {want}")
        for thread, steps in WINDOW_CASES[name].items():
            if got[thread] != flat(steps):
                ok = False
                print(f"{name}: the events of {thread} differ")
                print(f"  expected: {flat(steps)}")
                print(f"  got:      {got[thread]}")
        return 0 if ok else 1
    client = events(os.path.join(out, "client.log"), CLIENT)
    server = events(os.path.join(out, "server.log"), SERVER)
    for fact, (got, want) in facts(name, client, server).items():
        if got != want:
            ok = False
            print(f"{name}: {fact}: {got}, expected {want}")
    for side, got, want in (("client", client, flat(CASES[name][0])),
                            ("server", server, flat(CASES[name][1]))):
        if got != want:
            ok = False
            print(f"{name}: the {side}'s events differ")
            print(f"  expected: {want}")
            print(f"  got:      {got}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
