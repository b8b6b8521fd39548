"""Reads the client's trace (one thread: every line in order) into its
events: the datagrams it sent, the ones it read, its notes and its sender's
pauses and waits. Called from the tool's one thread.
"""

from . import brel_messages as msgs
from . import window_trace
from .events import (CLIENT, Datagram, Note, Receive, Timer,
                     lose_to_full_queue)
from .trace import (LINK_CORRUPT, LINK_DELAY, LINK_DELAYED_SENT,
                    LINK_DUPLICATE, LINK_QUEUE_FULL, LOSS, PDU_RULE, RECV_DONE,
                    REPEATED_SYN_ACK, Lines, TraceError,
                    debug0_check, decode, kind_of, read_addr_block,
                    read_pdu_block, read_socket_block, socket_check)

GOOD_ACK = msgs.line("SW_GOOD_ACK")
SYN_RESENT = msgs.line("SYN_RESENT")
CLOSE = msgs.line("CALL_CLOSE")


class ClientReader:
    """The client's events in the trace's order (self.events), its timers
    and the lines where the scripted link let a delayed datagram go."""

    def __init__(self, name, raw):
        parts = decode(raw).split("\n")
        if parts and parts[-1] == "":
            parts.pop()
        # A delayed datagram leaves whenever the link gets to it: its line
        # may fall between any two of the sender's lines.
        items = [(i + 1, t) for i, t in enumerate(parts)]
        self.delayed_sent = [n for n, t in items if t == LINK_DELAYED_SENT]
        self.lines = Lines(name, [(n, t) for n, t in items
                                  if t != LINK_DELAYED_SENT])
        self.name = name
        self.events = []   # Datagram (sent), Receive, Note
        self.timers = []
        self.level = 2
        self.window_states = []  # levels 5 and 6: (line, base, next, ...)
        self.rto_changes = []    # level 6: (line, time-out in us, why)
        self.window = None  # levels 5 and 6: the data phase's reader

    # -- sends and receives -------------------------------------------------

    def send(self, kind, first, pdu=None, copy=1, **fields):
        """A datagram handed to the link at this point of the trace; takes
        what the link wrote about it."""
        lines = self.lines
        d = Datagram(CLIENT, kind, first, copy=copy, **fields)
        d.pdu = pdu
        self.events.append(d)
        copies = [d]
        while True:
            nxt = lines.peek()
            full = LINK_QUEUE_FULL.match(nxt) if nxt is not None else None
            if nxt == LOSS:
                d.lost = True
            elif nxt == LINK_DUPLICATE:
                twin = Datagram(CLIENT, kind, lines.number(), copy=copy,
                                **fields)
                twin.pdu, twin.duplicate_of = pdu, d
                self.events.append(twin)
                copies.append(twin)
            elif full:
                if not lose_to_full_queue(copies, int(full.group(1))):
                    raise lines.error("a full delay queue with no copy "
                                      "left to lose")
            elif nxt == LINK_CORRUPT:
                d.corrupted = True
            elif nxt is not None and LINK_DELAY.match(nxt):
                d.delay_ms = int(LINK_DELAY.match(nxt).group(1))
            else:
                break
            lines.take()
        return d

    def receive(self, title):
        number = self.lines.number()
        pdu = read_pdu_block(self.lines, title)
        r = Receive(number, kind_of(pdu))
        r.pdu = pdu
        self.events.append(r)
        return r

    def close_span(self, event, first):
        event.span = list(range(first, self.lines.last() + 1))

    def answer_repeated_syn_ack(self, r):
        """A SYN-ACK read again while sending (receive r, its line next):
        the client answers it with its ACK once more."""
        lines = self.lines
        lines.expect(REPEATED_SYN_ACK)
        r.what = "repeated SYN-ACK"
        self.close_span(r, r.line)
        first = lines.number()
        ack = read_pdu_block(lines, msgs.title("TITLE_ACK_MADE"))
        read_addr_block(lines, msgs.title("TITLE_ACK_TO"))
        self.events.append(Note(CLIENT, r.line,
                                "repeated SYN-ACK: answered again"))
        d = self.send("ACK", first, pdu=ack,
                      ack_num=ack["Acknowledgment Number"])
        self.close_span(d, first)

    # -- the trace ----------------------------------------------------------

    def read(self, raw):
        lines = self.lines
        socket_check(self.name, raw)
        debug0_check(lines, self.name)
        read_socket_block(lines, msgs.title("TITLE_SOCKET_STATE"))
        # A server's reception thread may write before its main thread's
        # next line.
        bind = msgs.line("CALL", "brel_bind")
        binds = [n for n, text in lines.items if text == bind]
        if binds:
            raise lines.error("this is a server's trace: give the client's "
                              "trace first, then the server's", at=binds[0])
        lines.expect(msgs.line("APP_SOCKET_OK"))
        if lines.peek() == PDU_RULE:
            self.level = 4
            self.handshake()
        else:
            read_socket_block(
                lines,
                msgs.title("TITLE_CONNECTED"))
            lines.expect(msgs.line("APP_CONNECT_OK"))
        lines.expect(msgs.line("APP_ENTER_MESSAGES"))
        if lines.peek() == window_trace.START:
            # Levels 5 and 6: two threads from here on.
            self.window = window_trace.WindowClient(self)
            self.window.read()
            return
        while True:
            if lines.peek() == CLOSE:
                lines.take()
                break
            if lines.at_end():
                raise lines.error("the trace ends before brel_close: cut "
                                  "short")
            self.message()
        if not lines.at_end():
            raise lines.error(f"unexpected line after brel_close: "
                              f"{lines.peek()!r}")

    def handshake(self):
        """Level 4: the SYN and its copies until an ACK answers a SYN-ACK.
        The pause and the wait between the client's SYNs write no line
        apart: they are one timer."""
        lines = self.lines
        first = lines.number()
        syn = read_pdu_block(lines, msgs.title("TITLE_SYN_MADE"))
        read_addr_block(lines, msgs.title("TITLE_SYN_TO"))
        d = self.send("SYN", first, pdu=syn)
        self.close_span(d, first)
        syn_copy = 1
        established = False
        while True:
            start = lines.last()
            done = lines.expect(RECV_DONE, " (the end of a receive)")
            nxt = lines.peek()
            self.timers.append(Timer("pause", start, done,
                                     empty=nxt in (LOSS, SYN_RESENT)))
            if nxt == msgs.line("APP_CONNECT_OK"):
                if not established:
                    raise lines.error("connected without a SYN-ACK")
                break
            if nxt in (LOSS, SYN_RESENT):
                syn_copy += 1
                first = lines.number()
                d = self.send("SYN", first, pdu=syn, copy=syn_copy)
                lines.expect(SYN_RESENT)
                self.close_span(d, first)
                continue
            r = self.receive(msgs.title("TITLE_RECEIVED"))
            if lines.peek() == msgs.line("SYN_ACK_GOOD"):
                lines.take()
                r.what = "SYN-ACK"
                self.close_span(r, r.line)
                first = lines.number()
                ack = read_pdu_block(lines, msgs.title("TITLE_ACK_MADE"))
                read_addr_block(lines, msgs.title("TITLE_ACK_TO"))
                d = self.send("ACK", first, pdu=ack,
                              ack_num=ack["Acknowledgment Number"])
                self.close_span(d, first)
                established = True
            else:
                lines.expect(msgs.line("NOT_SYN_ACK"))
                r.what = "not a SYN-ACK"
                self.close_span(r, r.line)
                self.events.append(Note(CLIENT, r.line,
                                        "not a SYN-ACK, ignored"))
        lines.take()

    def message(self):
        """One brel_send: the data, its copies and what came back."""
        lines = self.lines
        first = lines.number()
        data = read_pdu_block(lines, msgs.title("TITLE_DATA_MADE"))
        read_addr_block(lines, msgs.title("TITLE_DATA_TO"))
        fields = dict(seq=data["Sequence Number"], text=data["text"])
        d = self.send("DATA", first, pdu=data, **fields)
        lines.expect(msgs.line("DATA_SENT"))
        self.close_span(d, first)
        if lines.peek() == msgs.line("SW_PAUSED"):
            self.wait_for_ack(data, fields)
        else:
            self.level = 1  # no acknowledgement awaited
        lines.expect_message("APP_SEND_SIZE")
        lines.expect_message("APP_SEND_RESULT")

    def wait_for_ack(self, data, fields):
        lines = self.lines
        copy = 1
        while True:
            start = lines.last()
            waiting = lines.expect(msgs.line("SW_PAUSED"), " (the sender's wait)")
            self.timers.append(Timer("pause", start, waiting))
            done = lines.expect(RECV_DONE, " (the end of a receive)")
            marker = lines.take()[1]
            self.timers.append(Timer("wait", waiting, done,
                                     empty=marker == msgs.line("SW_NOTHING")))
            if marker == msgs.line("SW_NOTHING"):
                copy += 1
                first = lines.number()
                d = self.send("DATA", first, pdu=data, copy=copy, **fields)
                lines.expect(msgs.line("SW_RESENT"))
                lines.expect(msgs.line("SW_RESENT_NOTE"))
                self.close_span(d, first - 1)
                continue
            if marker != msgs.line("SW_RECEIVED"):
                lines.pos -= 1
                raise lines.error(f"expected 280 or 286 after a receive, "
                                  f"found {marker!r}")
            r = self.receive(msgs.title("TITLE_RECEIVED"))
            nxt = lines.peek()
            if nxt == GOOD_ACK:
                lines.take()
                r.what = "ACK awaited"
                read_socket_block(lines,
                                  msgs.title("TITLE_ACKED"))
                self.close_span(r, r.line)
                return
            if nxt == REPEATED_SYN_ACK:
                self.answer_repeated_syn_ack(r)
                continue
            lines.expect(msgs.line("BAD_PDU"))
            r.what = "not the ACK awaited"
            self.close_span(r, r.line)
            self.events.append(Note(CLIENT, r.line,
                                    "not the ACK awaited, ignored"))


def read_client(name, raw, live=False):
    """The client's level and its reader, the trace read. live: the trace
    of a client still running (brel-lab), which may end anywhere; what was
    read up to its end stands."""
    reader = ClientReader(name, raw)
    try:
        reader.read(raw)
    except TraceError:
        if not live or not reader.lines.at_end():
            raise
        if reader.window is not None:
            reader.window.finish()
    return reader.level, reader
