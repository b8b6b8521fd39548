"""Both traces of one run put together: each datagram paired with its
receive, each side's decisions checked against what the other sent, and
one order for everything (the rows of the causal chart). The Exchange is
all a drawing needs: no drawing reads a trace again. Called from the tool's
one thread.
"""

from .client_trace import read_client
from . import brel_messages as msgs
from .events import (CLIENT, RECEIVER_NOTES, SERVER, Datagram, Note, Receive,
                     shown)
from .server_trace import ServerReader
from .trace import TraceError, kind_of


class Exchange:
    """One run: its level, whether a resender ran, the causal rows, every
    datagram in the order sent, the client's timers and both traces."""

    def __init__(self, level, resender, rows, datagrams, timers, client,
                 server):
        self.level = level
        self.resender = resender
        self.rows = rows
        self.datagrams = datagrams
        self.timers = timers
        self.client = client   # trace.Trace
        self.server = server
        self.stamped = client.times is not None and server.times is not None
        self.window_states = []  # levels 5 and 6: the client's window lines
        self.rto_changes = []    # level 6: the time-out's changes

    def time(self, side, line):
        trace = self.client if side == CLIENT else self.server
        return trace.time(line)

    def lost_count(self):
        return sum(d.lost for d in self.datagrams)

    def measured_timeout(self):
        """The sender's pause as measured from stamps (the median of its
        pauses), or None."""
        if not self.stamped:
            return None
        if self.level >= 5:
            # No pause before a wait here: a retransmission timer that ran
            # out measures the time-out; a run without one, the handshake.
            spent = sorted(self.time(CLIENT, t.end) -
                           self.time(CLIENT, t.start) for t in self.timers
                           if t.kind == "rto" and t.empty)
            if spent:
                return spent[len(spent) // 2]
        pauses = sorted(self.time(CLIENT, t.end) - self.time(CLIENT, t.start)
                        for t in self.timers if t.kind == "pause")
        return pauses[len(pauses) // 2] if pauses else None


# What the server's dispatcher may make of each kind of client datagram.
SERVER_TAKES = {
    "DATA": {"delivered", "repeat", "unexpected", "kept", "thrown away",
             "beyond the window"},
    "SYN": {"SYN", "repeated SYN", "repeated SYN answered", "unexpected"},
    "ACK": {"handshake ACK", "unexpected"},
}

NOTES = {what: notes[0] for what, notes in RECEIVER_NOTES.items()}


def pair(csent, srecv, cevents, sevents, server, fail):
    """Pairs each datagram of one side with the other side's receive of it,
    in order, and checks that each side read what the other sent."""
    # The client's datagrams that reached the server, and its receives.
    client_name, server_name = server.client_name, server.name
    for d, r in zip(csent, srecv):
        r.datagram, d.receive = d, r
        if r.what not in SERVER_TAKES[d.kind]:
            fail(server_name, r.line, f"the server took a {d.kind} from the "
                 f"client's line {d.line} as {r.what!r}")
        if d.kind == "DATA":
            r.text = corrupted(d.text) if d.corrupted else d.text
    # The server's acknowledgements echo the sequence number received; at
    # levels 5 and 6 they say what their block says (Go-Back-N's is the
    # last message in order). Only the reception thread writes blocks in
    # the data phase, so the block's field follows its title.
    for e in sevents:
        if isinstance(e, Datagram) and e.kind == "ACK":
            e.ack_num = (block_ack(server.text_lines, e.line) if
                         server.window_level else e.answers.datagram.seq)
    ssent = on_wire(sevents)
    crecv = [e for e in cevents if isinstance(e, Receive)]
    if len(crecv) > len(ssent):
        fail(client_name, crecv[len(ssent)].line,
             f"the client received {len(crecv)} datagrams, the server sent "
             f"{len(ssent)} that were not dropped")
    for d, r in zip(ssent, crecv):
        r.datagram, d.receive = d, r
        pdu = r.pdu
        if kind_of(pdu) != d.kind or (
                d.kind == "ACK" and pdu["Acknowledgment Number"] != d.ack_num):
            fail(client_name, r.line,
                 f"the client received {kind_of(pdu)} "
                 f"{pdu['Acknowledgment Number']}, the server's line "
                 f"{d.line} sent {d.label()}")
    # The application's prints are the messages queued, in order; at level
    # 6 a message in order brings the kept ones after it.
    queued, kept = [], {}
    for r in srecv:
        if r.what == "kept":
            kept[r.datagram.seq] = r
        elif r.what == "delivered":
            queued.append(r)
            for seq in getattr(r, "released", []):
                if seq not in kept:
                    fail(server_name, r.line, f"the server delivered a kept "
                         f"message {seq} it never kept")
                queued.append(kept.pop(seq))
    if len(server.deliveries) > len(queued):
        line = server.deliveries[len(queued)][0]
        fail(server_name, line, "the server printed more messages than it "
             "received")
    for r, (line, text) in zip(queued, server.deliveries):
        if (text or "") != (r.text or ""):
            fail(server_name, line, f"the server printed {text!r}, the "
                 f"message received was {r.text!r}")
        r.printed = True


def read_exchange(client, server_trace, live=False):
    """The Exchange of a client trace and a server trace (trace.Trace).
    live: the traces of two programs still running (brel-lab), read up to
    where they end; the server started first, so a datagram the server has
    not read yet is in flight, not unheard."""
    client_name, server_name = client.name, server_trace.name
    level, creader = read_client(client_name, client.raw, live)
    cevents = creader.events
    server = ServerReader(server_name, server_trace.raw)
    server.read(server_trace.raw, live)
    server.client_name = client_name
    server.text_lines = server_trace.text_lines
    server.window_level = level >= 5
    if live:
        # A datagram read whose handling has not been written yet waits for
        # the next reading.
        server.events = [e for e in server.events if not (
            isinstance(e, Receive) and e.what is None)]
    sevents = server.events
    place_delayed(cevents, creader.delayed_sent, client)
    place_delayed(sevents, server.delayed_sent, server_trace)

    def fail(name, line, what):
        raise TraceError(name, line, what + " (the two traces do not belong "
                         "to one run, or one of them is cut short)")

    csent = on_wire(cevents)
    srecv = [e for e in sevents if isinstance(e, Receive)]
    if len(srecv) > len(csent):
        fail(server_name, srecv[len(csent)].line,
             f"the server received {len(srecv)} datagrams, the client "
             f"sent {len(csent)} that were not dropped")
    if len(srecv) < len(csent) and live:
        pair(csent[:len(srecv)], srecv, cevents, sevents, server, fail)
    elif len(srecv) < len(csent):
        # Either the client started first, and its first datagrams reached
        # no one, or the server's trace is cut short.
        unheard = len(csent) - len(srecv)
        try:
            pair(csent[unheard:], srecv, cevents, sevents, server, fail)
        except TraceError:
            extra = csent[len(srecv)]
            last = server.items[-1][0] if server.items else 1
            fail(server_name, last,
                 f"the trace ends here, before the server received "
                 f"{extra.label()} (the client's line {extra.line})")
        for d in csent[:unheard]:
            d.unheard = True
    else:
        pair(csent, srecv, cevents, sevents, server, fail)

    # Merge both sides into one order: each side's events keep their order,
    # and a receive comes after the send of its datagram. Where both could
    # go on, a receive goes first (its arc then stays level), then the
    # server. A receive that does not follow its send at once gets a row of
    # its own, and its arc slopes down to it: the datagram waited in the
    # receiver's socket while the receiver slept.
    rows = []
    sent_row = {}      # id(datagram) -> index of its arc's row
    streams = [cevents, sevents]
    pos = [0, 0]

    def server_note(r):
        if r.what == "delivered":
            text = shown(r.text)
            released = [kept_texts[id(r)][seq] for seq in
                        getattr(r, "released", [])]
            also = "".join(f', then kept {seq} "{shown(t)}"' for seq, t in
                           zip(getattr(r, "released", []), released))
            if getattr(r, "printed", False):
                return f'delivered: "{text}"{also}'
            return f'queued: "{text}" (not printed before the trace ends)'
        if r.what in ("kept", "thrown away") and r.expected is not None:
            return f"{NOTES[r.what]} ({r.expected} expected)"
        return NOTES[r.what]

    def client_note(r):
        """Levels 5 and 6: what the sender made of an ACK."""
        if r.what in ("repeated ACK", "ACK outside the window"):
            return f"{r.what}, ignored"
        w = getattr(r, "window", None)
        if w is not None:
            return f"window: base {w[1]}, next {w[2]}, {w[3]} in flight"
        return None

    # The texts a message in order brings with it (level 6).
    kept_texts, kept = {}, {}
    for e in sevents:
        if isinstance(e, Receive) and e.what == "kept":
            kept[e.datagram.seq] = e.text
        elif isinstance(e, Receive) and getattr(e, "released", None):
            kept_texts[id(e)] = {seq: kept.pop(seq, "") for seq in
                                 e.released}
            e.released_texts = [kept_texts[id(e)][seq] for seq in
                                e.released]

    def ready(e):
        return not isinstance(e, Receive) or id(e.datagram) in sent_row

    while pos[0] < len(cevents) or pos[1] < len(sevents):
        nxt = [streams[k][pos[k]] if pos[k] < len(streams[k]) else None
               for k in (0, 1)]
        receives = [k for k in (0, 1) if isinstance(nxt[k], Receive)
                    and ready(nxt[k])]
        others = [k for k in (1, 0) if nxt[k] is not None
                  and not isinstance(nxt[k], Receive)]
        if receives:
            # The receive of the latest datagram first.
            k = max(receives, key=lambda k: sent_row[id(nxt[k].datagram)])
        elif others:
            k = others[0]
        else:
            e = nxt[0] if nxt[0] is not None else nxt[1]
            name = client_name if e is nxt[0] else server_name
            fail(name, e.line, "the two traces cannot be put in one order")
        e = nxt[k]
        pos[k] += 1
        if isinstance(e, Note):
            rows.append(["note", e.side, e.text])
        elif isinstance(e, Datagram):
            sent_row[id(e)] = len(rows)
            rows.append(["arc", e, None])
        else:
            first = sent_row[id(e.datagram)]
            if first == len(rows) - 1:
                rows[first][2] = 0
            else:
                rows[first][2] = len(rows) - first
                rows.append(["read", e.datagram])
            if k == 1:
                note = server_note(e)
                if note:
                    rows.append(["note", SERVER, note])
            elif level >= 5:
                note = client_note(e)
                if note:
                    rows.append(["note", CLIENT, note])
    datagrams = [e for e in cevents + sevents if isinstance(e, Datagram)]
    exchange = Exchange(level, server.resender_seen, rows, datagrams,
                        creader.timers, client, server_trace)
    exchange.window_states = creader.window_states
    exchange.rto_changes = creader.rto_changes
    exchange.server_receives = srecv
    return exchange


def block_ack(lines, title):
    """The acknowledgement number of the PDU block whose title is on line
    title (1-based) of a trace's lines; the main thread's lines may come
    between its lines, but no other block's."""
    for text in lines[title:title + 200]:
        got = msgs.match("PDU_ACK_NUM", text)
        if got is not None:
            return int(got[0])
    return None


def place_delayed(events, sent_lines, trace):
    """Gives each datagram the scripted link held back the line where it
    left: the next datagram due (by the stamps' times when there are, else
    in the order they were held) takes the next such line."""
    held = [e for e in events if isinstance(e, Datagram) and not e.lost
            and e.delay_ms is not None]
    waiting = []
    for line in sent_lines:
        waiting += [d for d in held if d.line < line and d not in waiting]
        held = [d for d in held if d not in waiting]
        if not waiting:
            continue
        due = min(waiting, key=lambda d: (
            (trace.time(d.line) or 0) + d.delay_ms / 1000, d.line))
        waiting.remove(due)
        due.sent_line = line
        due.span.append(line)


def on_wire(events):
    """The datagrams of one side that reached the wire, in the order they
    did (the loopback keeps it)."""
    sent = [e for e in events if isinstance(e, Datagram) and not e.lost]
    return sorted(sent, key=lambda d: d.sent_line)


def corrupted(text):
    """A payload as the scripted link corrupts it: the lowest bit of its
    first byte flipped."""
    if not text:
        return text
    raw = bytearray(text.encode("utf-8"))
    raw[0] ^= 1
    return raw.decode("utf-8", errors="replace")


