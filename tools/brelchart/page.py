"""One self-contained HTML page to step through a stamped run: the timed
chart above, the selected datagram's header fields, bytes and what the
receiver decided and why, both programs' trace lines behind it highlighted
in context, and each side's state. No network, no external file: the
chart, the data, the style and the script are all in the page. Called from
the tool's one thread.
"""

import base64
import hashlib
import html
import json
import re

from . import timed, wire
from .page_template import SCRIPT, STYLE, TEMPLATE
from .events import CLIENT

NAMES = {"c": "client", "s": "server", "t": "server (resender)"}


def decision(d, before):
    """What the receiver made of d and why, given each side's state before
    it was read (before: a dict of the state model)."""
    seq, ack = d.seq, d.ack_num
    if d.lost:
        who = "the client's" if d.side == CLIENT else "the server's"
        what = ("lost acknowledgement" if d.kind == "ACK" else
                f"lost {d.kind}")
        if d.queue_full is not None:
            return (f"{what}: the link's delay queue was full",
                    f"{who} link held {d.queue_full} delayed datagram(s), "
                    f"as many as its delay queue takes, and lost this copy "
                    f"(its trace says \u201cFile des retards pleine "
                    f"({d.queue_full}), paquet perdu\u201d): it never "
                    f"reached the receiver")
        return (f"{what}: dropped by the link",
                f"{who} link dropped it when it was sent (its trace says "
                f"\u201cPerte du paquet\u201d): it never reached the receiver")
    if d.unheard:
        return ("nobody read it", "no server was listening yet")
    r = d.receive
    if r is None:
        return ("never read", "the receiver's trace ends before it")
    if "window" in before:
        return window_decision(d, r, before)
    loc, dist = before["NoSeqLoc"], before["NoSeqDist"]
    why = {
        "delivered": ("new data", f"seq {seq} is NoSeqDist ({dist}), the "
                      f"bit the server expects: delivered to the application "
                      f"and acknowledged; NoSeqDist becomes {1 - dist}"),
        "repeat": ("repeat", f"seq {seq} is not NoSeqDist ({dist}): this "
                   f"message was delivered already; acknowledged again, not "
                   f"delivered"),
        "unexpected": ("unexpected", f"the server in state "
                       f"{before['server']} takes no {d.kind} here: "
                       f"ignored"),
        "SYN": ("SYN", "a SYN while ACCEPTING: answered with a SYN-ACK; the "
                "server becomes SYN_RECEIVED"),
        "repeated SYN": ("repeated SYN", "a SYN again while SYN_RECEIVED: "
                         "the SYN-ACK is sent again by the resender, or by "
                         "the reception thread when no resender runs"),
        "repeated SYN answered": ("repeated SYN", "a SYN again while "
                                  "SYN_RECEIVED and no resender runs: the "
                                  "reception thread sends the SYN-ACK "
                                  "again"),
        "handshake ACK": ("handshake ACK", "the ACK while SYN_RECEIVED: the "
                          "connection is ESTABLISHED"),
        "ACK awaited": ("the acknowledgement awaited", f"ack {ack} is "
                        f"NoSeqLoc ({loc}): the message is done; NoSeqLoc "
                        f"becomes {1 - loc}"),
        "not the ACK awaited": ("not the acknowledgement awaited",
                                f"ack {ack} is not NoSeqLoc ({loc}), or not "
                                f"an ACK: ignored, the sender waits on"),
        "SYN-ACK": ("SYN-ACK", "the client answers with an ACK and is "
                    "connected"),
        "repeated SYN-ACK": ("repeated SYN-ACK", "the server missed the "
                             "handshake's ACK: the client answers again"),
        "not a SYN-ACK": ("not a SYN-ACK", "ignored while connecting"),
    }
    return why.get(r.what, (r.what, ""))


def decision_levels4(d, r, before):
    """The handshake's decisions, the same at every level from 4."""
    plain = dict(before, NoSeqLoc=0, NoSeqDist=0)
    plain.pop("window")
    return decision(d, plain)


def window_decision(d, r, before):
    """Levels 5 and 6: what the receiver made of d and why."""
    seq, ack = d.seq, d.ack_num
    expects = before.get("expected")
    released = getattr(r, "released", [])
    why = {
        "delivered": ("new data, in order", f"seq {seq} is the number the "
                      f"server expects: delivered and acknowledged" +
                      (f"; the kept {', '.join(map(str, released))} follow "
                       f"it to the application" if released else "")),
        "repeat": ("repeat", f"seq {seq} was delivered already (the server "
                   f"expects {expects}): acknowledged again, not "
                   f"delivered"),
        "kept": ("ahead, kept", f"seq {seq} is ahead of {r.expected}, the "
                 f"number expected, inside the window: kept until the gap "
                 f"is filled, and acknowledged"),
        "thrown away": ("ahead, thrown away", f"seq {seq} is not "
                        f"{r.expected}, the number expected: Go-Back-N "
                        f"takes only the next message; the last one in "
                        f"order is acknowledged again"),
        "beyond the window": ("beyond the window", f"seq {seq} is beyond "
                              f"the window from {r.expected}: ignored, not "
                              f"acknowledged"),
        "cumulative ACK": ("cumulative acknowledgement", f"ACK {ack}: "
                           f"message {ack} and every one before it are "
                           f"acknowledged; the window's base moves past "
                           f"it"),
        "selective ACK": ("acknowledgement", f"ACK {ack}: message {ack} is "
                          f"acknowledged; the base moves once every "
                          f"message before it is too"),
        "repeated ACK": ("repeated acknowledgement", f"ACK {ack} "
                         f"acknowledges nothing new: ignored"),
        "ACK outside the window": ("acknowledgement outside the window",
                                   f"ACK {ack} names no message in "
                                   f"flight: ignored"),
        "not an ACK": ("not an ACK", "ignored by the sender"),
    }
    if r.what in why:
        return why[r.what]
    return decision_levels4(d, r, before)


def model(exchange, window=None):
    """Each datagram's record for the page, in the order sent: those the
    chart of that window draws (all without one), so the page starts and
    ends where its picture does, with their times counted as its axis
    counts them. Each side's state is followed through every datagram."""
    tl = timed.Timeline(exchange, window)
    drawn = {id(d) for d in timed.drawn(exchange, window)}
    origin = tl.first_drawn() if window is not None else 0.0
    order = sorted(range(len(exchange.datagrams)),
                   key=lambda k: tl.sent(exchange.datagrams[k]))
    handshake = exchange.level >= 4
    state = {"client": "SYN_SENT" if handshake else "ESTABLISHED",
             "server": "ACCEPTING" if handshake else "ESTABLISHED",
             "NoSeqLoc": 0, "NoSeqDist": 0}
    if exchange.level >= 5:
        state.update(window="nothing sent yet",
                     receiver="nothing received yet", expected=None)
    records = []
    for k in order:
        d = exchange.datagrams[k]
        before = dict(state)
        title, why = decision(d, before)
        what = d.receive.what if d.receive is not None else None
        if d.side == CLIENT and d.kind == "DATA" and d.copy == 1 and (
                exchange.level < 5):
            state["client"] = "WAITING"
        if d.side == CLIENT and d.kind == "ACK" and handshake:
            state["client"] = "ESTABLISHED"
        if what == "delivered":
            state["NoSeqDist"] = 1 - state["NoSeqDist"]
        elif what == "SYN":
            state["server"] = "SYN_RECEIVED"
        elif what == "handshake ACK":
            state["server"] = "ESTABLISHED"
        elif what == "ACK awaited":
            state["NoSeqLoc"] = 1 - state["NoSeqLoc"]
            state["client"] = "ESTABLISHED"
        # The header fields: the client's block of what it sent or read
        # (whole: one thread writes it), else the server's, whose lines
        # its other threads' lines may come between.
        read = getattr(d.receive, "pdu", None)
        pdu = read if d.side != CLIENT and read else d.pdu
        header = wire.header_bytes(pdu).hex(" ") if pdu else ""
        payload = wire.payload_bytes(pdu, d.text).hex(" ") if pdu else ""
        fields = {name: pdu[name] for name in pdu if name != "text"} if (
            pdu) else {}
        sender_lines = sorted(set(d.span))
        receiver_lines = [] if d.receive is None else d.receive.span
        t_read = tl.read(d)
        if exchange.level >= 5:
            state = window_state(exchange, tl, d, state)
        records.append({
            "arc": k, "label": d.label(), "from": NAMES[d.side],
            "to": "server" if d.side == CLIENT else "client",
            "sent": round(tl.sent(d) - origin, 6),
            "read": None if t_read is None else round(t_read - origin, 6),
            "decision": title, "why": why, "fields": fields,
            "header": header, "payload": payload,
            "client_lines": sender_lines if d.side == CLIENT else
            receiver_lines,
            "server_lines": receiver_lines if d.side == CLIENT else
            sender_lines,
            "state": dict(state), "timer": timer_at(exchange, tl,
                                                    tl.sent(d)),
        })
        records[-1]["state_rows"] = state_rows(records[-1], exchange.level)
        if id(d) not in drawn:
            records.pop()
    return records


def state_rows(record, level):
    """The state panel's rows: the socket states and each side's numbers
    (the sequence bits, or at levels 5 and 6 the windows)."""
    st = record["state"]
    if level >= 5:
        return {"client socket": st["client"],
                "sender window (client)": st["window"],
                "server socket": st["server"],
                "receiver (server)": st["receiver"],
                "client timers when sent": record["timer"]}
    return {"client socket": st["client"], "NoSeqLoc (client)":
            st["NoSeqLoc"], "server socket": st["server"],
            "NoSeqDist (server)": st["NoSeqDist"],
            "client timer when sent": record["timer"]}


def window_state(exchange, tl, d, state):
    """Levels 5 and 6: each side's window once d was sent and read: the
    client's last window line by then (base, next), the server's expected
    number and the messages it keeps."""
    t = tl.last(d)
    if d.side != CLIENT and d.receive is not None:
        # An ACK's window line follows its verdict: take the whole step.
        t = max(t, tl.line_time(max(d.receive.span)))
    state = dict(state)
    shown_state = "nothing sent yet"
    for line, base, nxt, flight, size in exchange.window_states:
        if tl.line_time(line) > t:
            break
        shown_state = (f"base {base}, next {nxt}: {flight} in flight of "
                       f"{size}")
    state["window"] = shown_state
    expected, kept = None, []
    for r in exchange.server_receives:
        if r.datagram is None or r.datagram.kind != "DATA" or (
                tl.read(r.datagram) > t):
            continue
        seq = r.datagram.seq
        if r.what == "delivered":
            released = getattr(r, "released", [])
            expected = (released[-1] if released else seq) + 1
            kept = [k for k in kept if k not in released]
        elif r.what == "kept":
            expected = r.expected
            kept.append(seq)
        elif r.what in ("thrown away", "beyond the window"):
            expected = r.expected
    state["receiver"] = ("nothing received yet" if expected is None else
                         f"expects {expected}" + (
                             f", keeps {', '.join(map(str, kept))}" if kept
                             else ""))
    state["expected"] = expected
    return state


def timer_at(exchange, tl, t):
    running = [timer for timer in exchange.timers if timer.kind == "rto"
               and tl.line_time(timer.start) <= t <= tl.line_time(timer.end)]
    if running:
        if running[0].seq is None:
            return "the window's timer running"
        return "running for " + ", ".join(
            str(n) for n in sorted(r.seq for r in running))
    for timer in exchange.timers:
        t1, t2 = tl.line_time(timer.start), tl.line_time(timer.end)
        if t1 <= t <= t2:
            kind = "pausing" if timer.kind == "pause" else "waiting"
            return f"{kind} ({timed.duration(t2 - t1)} in all)"
    return "not running"


def digest(text):
    """A policy's source for one inline block: its text's SHA-256."""
    return "'sha256-" + base64.b64encode(hashlib.sha256(
        text.encode("utf-8")).digest()).decode("ascii") + "'"


# Only the page's own style and script run, named by their hashes: no
# inline handler, no other script, nothing fetched.
POLICY = (f"default-src 'none'; style-src {digest(STYLE)}; script-src "
          f"{digest(SCRIPT)}; base-uri 'none'; form-action 'none'")
# What a JSON text may not hold inside a script element: "<" could close
# it or open a comment there, ">" and "&" are escaped with it; U+2028 and
# U+2029 end a line in older scripts.
JSON_ESCAPES = {ord("<"): "\\u003c", ord(">"): "\\u003e",
                ord("&"): "\\u0026", 0x2028: "\\u2028",
                0x2029: "\\u2029"}
SLOT = re.compile(r"@([A-Z]+)@")


def data_block(data):
    """data as the text of a JSON data block."""
    return json.dumps(data, ensure_ascii=True).translate(JSON_ESCAPES)


def fill(pieces):
    """The page: each of the skeleton's slots replaced by its piece, in one
    pass over the skeleton alone, so a piece is never searched for slots
    (a message may read "@DATA@")."""
    return SLOT.sub(lambda m: pieces[m.group(1)], TEMPLATE)


def write(exchange, title, base, window=None, chart=None):
    """Writes BASE.html, its chart that of the window given (seconds after
    the first datagram; the whole run without one): chart, that chart's
    SVG when it is drawn already (placing its labels takes seconds on a
    long run). Returns its path."""
    data = {"title": title, "events": model(exchange, window),
            "client": exchange.client.text_lines,
            "server": exchange.server.text_lines}
    chart = chart or timed.svg(exchange, title, window)
    page = fill({"POLICY": POLICY, "TITLE": html.escape(title),
                 "STYLE": STYLE, "SVG": chart, "DATA": data_block(data),
                 "SCRIPT": SCRIPT})
    path = base + ".html"
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)
    return path
