"""Reads the data phase of a client's trace at levels 5 and 6 (Go-Back-N and
Selective Repeat): the messages the application thread sends, and what its
acknowledgement thread does (the ACKs it takes, the time-outs, the copies it
sends again). Both threads write under the window's lock, so each step's
lines stay together; only a few lines are written outside it and may fall
anywhere: the receive's "debug : 169", the client's own [VORNE] lines and
brel_close's first line. They are taken out first. Called from the tool's
one thread, by ClientReader when the acknowledgement thread starts.
"""

from . import brel_messages as msgs
from .events import CLIENT, Note, Timer
from .trace import (PDU_RULE, REPEATED_SYN_ACK, read_addr_block,
                    read_pdu_block)

START = msgs.line("WINDOW_THREAD_START")
END = msgs.line("WINDOW_THREAD_END")
CLOSE = msgs.line("CALL_CLOSE")
ANYWHERE = (msgs.line("CORE_RECV_DONE"), msgs.prefix("APP_SEND_SIZE"),
            msgs.prefix("APP_SEND_RESULT"), CLOSE)

WINDOW = msgs.pattern("WINDOW_STATE")
RESENT = msgs.pattern("WINDOW_RESENT")
ACKS = [
    (msgs.pattern("WINDOW_ACK_CUMULATIVE"), "cumulative ACK"),
    (msgs.pattern("WINDOW_ACK_SELECTIVE"), "selective ACK"),
    (msgs.pattern("WINDOW_ACK_REPEAT"), "repeated ACK"),
    (msgs.pattern("WINDOW_ACK_OUTSIDE"), "ACK outside the window"),
]
GBN_EXPIRED = msgs.pattern("WINDOW_GBN_EXPIRED")
SR_EXPIRED = msgs.pattern("WINDOW_SR_EXPIRED")
SR_GAP = msgs.pattern("WINDOW_SR_GAP")
RTO_SAMPLE = msgs.pattern("WINDOW_RTO_SAMPLE")
RTO_BACKOFF = msgs.pattern("WINDOW_RTO_BACKOFF")
RTO_PROGRESS = msgs.pattern("WINDOW_RTO_PROGRESS")
# The time-out's changes: each line, why the time-out changed, and the note
# its numbers (the time-out first) make.
RTO_CHANGES = (
    (RTO_SAMPLE, "sample",
     lambda rto, seq, rtt, srtt, rttvar: f"time-out {rto} us (round trip of "
     f"{seq}: {rtt} us, smoothed {srtt} us, variation {rttvar} us)"),
    (RTO_BACKOFF, "back-off", lambda rto: f"time-out doubled: {rto} us"),
    (RTO_PROGRESS, "progress",
     lambda rto, seq: f"time-out back to {rto} us ({seq} acknowledged: the "
     f"doubling ends)"),
)
NOTES = [
    (msgs.pattern("WINDOW_FULL"), "window full: brel_send waits"),
    (msgs.pattern("WINDOW_CLOSE_WAIT"), "close: waits for {} ACK(s)"),
    (msgs.pattern("WINDOW_CLOSE_DONE"), "close: every message acknowledged"),
    (msgs.pattern("WINDOW_CLOSE_GAVE_UP"),
     "close gave up after {} time-outs, {} unacknowledged"),
]


class WindowClient:
    """The data phase of one client trace at level 5 or 6; fills the
    ClientReader's events and timers, and keeps the window's states."""

    def __init__(self, reader):
        self.r = reader
        lines = reader.lines
        # The lines written outside the window's lock: taken out.
        rest = lines.items[lines.pos:]
        self.outside = [(n, t) for n, t in rest if t.startswith(ANYWHERE)]
        lines.items[lines.pos:] = [(n, t) for n, t in rest
                                   if not t.startswith(ANYWHERE)]
        self.copies = {}     # seq -> copies sent so far
        self.states = []     # (line, base, next, in flight, window)
        self.level = 6
        self.gbn_timer = None  # line where Go-Back-N's one timer started
        self.sr_timers = {}    # seq -> line where its timer started
        self.in_flight = 0
        self.gbn_list, self.sr_list = [], []
        # Level 6: why the next copy of a message goes ("gap"; a time-out
        # otherwise), and each change of the time-out (line, us, why).
        self.resend_reason = {}
        self.rto_changes = []

    # -- timers ---------------------------------------------------------------

    def timer(self, start, end, empty, seq=None):
        """A retransmission timer from one line to another; empty when it
        ran out. Both levels' timers are kept until the level is known."""
        t = Timer("rto", start, end, empty=empty)
        t.seq = seq
        (self.gbn_list if seq is None else self.sr_list).append(t)

    def window_line(self, line):
        """The window line after a step: its state, and Go-Back-N's timer
        (running while anything is in flight, restarted when the base
        moves)."""
        lines = self.r.lines
        if lines.peek() is None or not WINDOW.match(lines.peek()):
            return None
        number, text = lines.take()
        base, nxt, flight, size = (int(g) for g in WINDOW.match(text).groups())
        self.states.append((number, base, nxt, flight, size))
        self.in_flight = flight
        return number

    # -- the trace -------------------------------------------------------------

    def read(self):
        r, lines = self.r, self.r.lines
        lines.expect(START)
        while True:
            if lines.at_end():
                raise lines.error("the trace ends before the acknowledgement "
                                  "thread does: cut short")
            text = lines.peek()
            if text == END:
                lines.take()
                break
            if text == PDU_RULE:
                self.block()
                continue
            if self.expired(text) or self.note(text):
                continue
            raise lines.error(f"unexpected line at level 5 or 6: {text!r}")
        if not lines.at_end():
            raise lines.error(f"unexpected line after the acknowledgement "
                              f"thread ends: {lines.peek()!r}")
        if not any(t == CLOSE for _, t in self.outside):
            raise lines.error("the trace ends before brel_close: cut short")
        self.finish()

    def finish(self):
        """The timers still running close with the last line read; the
        level, the timers and the window's states go to the reader."""
        r, lines = self.r, self.r.lines
        for seq, start in self.sr_timers.items():
            self.timer(start, lines.last(), False, seq)
        if self.gbn_timer is not None:
            self.timer(self.gbn_timer, lines.last(), False)
        r.level = self.level
        r.timers += self.gbn_list if self.level == 5 else self.sr_list
        r.window_states = self.states
        r.rto_changes = self.rto_changes

    def note(self, text):
        for pattern, words in NOTES:
            m = pattern.match(text)
            if m:
                number, _ = self.r.lines.take()
                self.r.events.append(Note(CLIENT, number,
                                          words.format(*m.groups())))
                return True
        return False

    def expired(self, text):
        lines = self.r.lines
        m = GBN_EXPIRED.match(text)
        if m:
            self.level = 5
            number, _ = lines.take()
            count, first = m.groups()
            if self.gbn_timer is not None:
                self.timer(self.gbn_timer, number, True)
            self.gbn_timer = number
            self.r.events.append(Note(CLIENT, number, f"time-out: {count} "
                                      f"message(s) from {first} sent again"))
            return True
        m = SR_GAP.match(text)
        if m:
            number, _ = lines.take()
            seq, count = (int(g) for g in m.groups())
            self.resend_reason[seq] = "gap"
            # Its timer did not run out: the copy restarts it.
            if seq in self.sr_timers:
                self.timer(self.sr_timers.pop(seq), number, False, seq)
            self.r.events.append(Note(CLIENT, number, f"ACK of {seq} missing "
                                      f"after {count} later ACK(s): sent "
                                      f"again"))
            return True
        for pattern, why, note in RTO_CHANGES:
            m = pattern.match(text)
            if m:
                number, _ = lines.take()
                values = [int(g) for g in m.groups()]  # the time-out first
                self.rto_changes.append((number, values[0], why))
                self.r.events.append(Note(CLIENT, number, note(*values)))
                return True
        m = SR_EXPIRED.match(text)
        if m:
            number, _ = lines.take()
            seq = int(m.group(1))
            if seq in self.sr_timers:
                self.timer(self.sr_timers.pop(seq), number, True, seq)
            self.r.events.append(Note(CLIENT, number, f"time-out of {seq}: "
                                      f"sent again"))
            return True
        return False

    def block(self):
        r, lines = self.r, self.r.lines
        first = lines.number()
        title = lines.items[lines.pos + 1][1] if (
            lines.pos + 1 < len(lines.items)) else None
        if title == msgs.title("TITLE_DATA_MADE"):
            data = read_pdu_block(lines, title)
            read_addr_block(lines, msgs.title("TITLE_DATA_TO"))
            seq = data["Sequence Number"]
            self.copies[seq] = 1
            d = r.send("DATA", first, pdu=data, seq=seq, text=data["text"])
            lines.expect(msgs.line("DATA_SENT"))
            was = self.in_flight
            self.window_line(first)
            r.close_span(d, first)
            self.sr_timers[seq] = d.line
            if was == 0 and self.gbn_timer is None:
                self.gbn_timer = d.line
            return
        if title == msgs.title("TITLE_DATA_AGAIN"):
            data = read_pdu_block(lines, title)
            seq = data["Sequence Number"]
            self.copies[seq] = self.copies.get(seq, 1) + 1
            d = r.send("DATA", first, pdu=data, seq=seq, text=data["text"],
                       copy=self.copies[seq])
            d.reason = self.resend_reason.pop(seq, None)
            number, text = lines.take()
            m = RESENT.match(text)
            if m is None or int(m.group(1)) != seq:
                lines.pos -= 1
                raise lines.error(f"expected {msgs.line('WINDOW_RESENT', seq)!r}, "
                                  f"found {text!r}")
            r.close_span(d, first)
            self.sr_timers[seq] = d.line
            return
        if title != msgs.title("TITLE_RECEIVED"):
            raise lines.error(f"unexpected block at level 5 or 6: {title!r}")
        rcv = r.receive(msgs.title("TITLE_RECEIVED"))
        text = lines.peek()
        if text == REPEATED_SYN_ACK:
            r.answer_repeated_syn_ack(rcv)
            return
        if text == msgs.line("BAD_PDU"):
            lines.take()
            rcv.what = "not an ACK"
            r.close_span(rcv, rcv.line)
            r.events.append(Note(CLIENT, rcv.line, "not an ACK, ignored"))
            return
        for pattern, what in ACKS:
            m = pattern.match(text or "")
            if m:
                number, _ = lines.take()
                seq = int(m.group(1))
                rcv.what = what
                if what == "cumulative ACK":
                    self.level = 5
                elif what == "selective ACK":
                    self.level = 6
                moved = self.window_line(number)
                r.close_span(rcv, rcv.line)
                rcv.window = self.states[-1] if moved else None
                if what == "selective ACK" and seq in self.sr_timers:
                    self.timer(self.sr_timers.pop(seq), number, False, seq)
                if what == "cumulative ACK" and moved and (
                        self.gbn_timer is not None):
                    self.timer(self.gbn_timer, number, False)
                    self.gbn_timer = number if self.in_flight > 0 else None
                return
        raise lines.error(f"expected what the sender made of the PDU, found "
                          f"{text!r}")
