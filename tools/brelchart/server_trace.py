"""Reads the server's trace into its events. Three threads write to one
output: the main thread (the application's prints), the reception thread
(every datagram read and the acknowledgements) and, at level 4, the SYN-ACK
resender. Their lines interleave, so the server is read from its one-line
steps, each thread's in its own order, never from its blocks' fields; only
once they are read does each event take what the page shows of its block
(a datagram's header fields, a receive's lines). Called from the tool's one
thread.
"""

from . import brel_messages as msgs
from .events import (RESENDER, SERVER, Datagram, Note, Receive,
                     lose_to_full_queue)
from .trace import (BLOCK_RULE, LINK_CORRUPT, LINK_DELAY, LINK_DELAYED_SENT,
                    LINK_DUPLICATE, LINK_QUEUE_FULL, LOSS, PDU_FIELDS,
                    PDU_RULE, RECV_DONE, SOCKET_FIELDS, Lines, TraceError,
                    debug0_check, decode, scattered_pdu_fields, socket_check)

MESSAGE = msgs.prefix("APP_RECEIVED_TEXT").encode()
# Levels 5 and 6: data ahead of the expected message, or beyond the window;
# a kept message delivered once the gap before it is filled.
DATA_KEPT = msgs.pattern("WINDOW_DATA_KEPT")
DATA_THROWN = msgs.pattern("WINDOW_DATA_DISCARDED")
DATA_OUTSIDE = msgs.pattern("WINDOW_DATA_OUTSIDE")
KEPT_DELIVERED = msgs.pattern("WINDOW_DELIVER_KEPT")
SIZE = msgs.prefix("APP_RECEIVED_SIZE")
TESA_END = msgs.line("RESENDER_END")
# The two blocks of a SYN-ACK sent again: the resender's, or the reception
# thread's when no resender runs.
ANSWER_LINES = (msgs.title("TITLE_SYN_ACK_AGAIN"), msgs.title("TITLE_SYN_ACK_AGAIN_TO"))

# Lines of the server's main thread: its own lines and its socket blocks.
MAIN_LINES = {
    msgs.line("CALL", "brel_socket"),
    msgs.line("CALL", "brel_bind"),
    msgs.line("CALL", "brel_accept"),
    msgs.line("CALL", "brel_recv"),
    msgs.line("RECV_GET"),
    msgs.line("RECV_GOT"),
    msgs.title("TITLE_SOCKET_STATE"),
    msgs.title("TITLE_ACCEPTING"),
    msgs.title("TITLE_ACCEPTED"),
}
# Lines of the SYN-ACK resender.
RESENDER_LINES = {
    msgs.line("RESENDER_START"),
    msgs.title("TITLE_SYN_ACK_AGAIN"),
    msgs.title("TITLE_SYN_ACK_AGAIN_TO"),
    msgs.line("RESENDER_RESENT"),
    TESA_END,
}
# Field lines of the blocks: the threads' blocks may interleave, so the
# server is read from its one-line steps, never from its blocks' fields.
BLOCK_PREFIXES = tuple(f + ": " for f in PDU_FIELDS + SOCKET_FIELDS) + (
    "Payload Data", "IP Address: ", "Port: ")


def other_thread(line):
    """Whether a line is the main thread's or the resender's, not the
    reception thread's."""
    return (line in MAIN_LINES or line in RESENDER_LINES or
            line.startswith("[VORNE] "))


def server_lines(name, raw):
    """Splits the server's output into (line, text) steps, keeping only the
    lines that say what a thread did. A message's text is printed without a
    line end of its own, and "!Destruction du TESA!" has none: whatever
    follows them may share their line."""
    items = []
    pos, number, last_size = 0, 1, 0
    while pos < len(raw):
        if raw.startswith(MESSAGE, pos):
            # The message as printed: its size minus the closing NUL.
            start = pos + len(MESSAGE)
            text = raw[start:start + max(last_size - 1, 0)]
            items.append((number, ("message", decode(text))))
            number += text.count(b"\n")
            pos = start + len(text)
            continue
        end = raw.find(b"\n", pos)
        if end == -1:
            end = len(raw)
        line = decode(raw[pos:end])
        if line.startswith(TESA_END) and line != TESA_END:
            items.append((number, TESA_END))
            pos += len(TESA_END.encode())
            continue
        pos = end + 1
        this = number
        number += 1
        if line.startswith(SIZE):
            try:
                last_size = int(line[len(SIZE):])
            except ValueError:
                raise TraceError(name, this, f"bad message size: {line!r}")
            continue
        if (line in ("", PDU_RULE, BLOCK_RULE) or line in MAIN_LINES
                or line.startswith("[VORNE] ")
                or line.startswith(BLOCK_PREFIXES)):
            continue
        items.append((this, line))
    return items


class ServerReader:
    """Reads the server's steps, each thread's in its own order."""

    def __init__(self, name, raw):
        self.name = name
        self.items = server_lines(name, raw)
        self.events = []       # Datagram, Receive, Note of both threads
        self.deliveries = []   # (line, text) of the application's prints
        self.resender_seen = False
        self.delayed_sent = []  # lines where a delayed datagram left
        self.syn_acks = 0       # SYN-ACKs sent so far, copies included
        self.window = False     # a line only levels 5 and 6 write seen

    def _link(self, d, number, step):
        """What the link wrote beside the send of d."""
        d.span.append(number)
        if step == LOSS:
            d.lost = True
        elif step == LINK_DUPLICATE:
            twin = Datagram(d.side, d.kind, number, copy=d.copy)
            twin.duplicate_of = d
            twin.answers = getattr(d, "answers", None)
            self.events.insert(self.events.index(d) + 1, twin)
        elif step == LINK_CORRUPT:
            d.corrupted = True
        elif LINK_QUEUE_FULL.match(step):
            copies = [d] + [e for e in self.events if isinstance(
                e, Datagram) and e.duplicate_of is d]
            if not lose_to_full_queue(copies, int(
                    LINK_QUEUE_FULL.match(step).group(1))):
                raise self.error(number, "a full delay queue with no copy "
                                 "left to lose")
        else:
            d.delay_ms = int(LINK_DELAY.match(step).group(1))

    def error(self, line, what):
        return TraceError(self.name, line, what)

    def read(self, raw, live=False):
        """live: the trace of a server still running (brel-lab), which may
        end in the middle of a datagram's handling."""
        socket_check(self.name, raw)
        first = decode(raw).split("\n", 2)
        lines = Lines(self.name, list(enumerate(first[:2], start=1)))
        debug0_check(lines, self.name)
        if lines.peek() != BLOCK_RULE:
            raise lines.error(f"expected the socket block, found "
                              f"{lines.peek()!r}")
        if (msgs.line("CALL", "brel_bind") + "\n").encode() not in raw:
            raise lines.error("this is not a server's trace (it never binds): "
                              "give the client's trace first, then the "
                              "server's")
        if not self.items or self.items[0][1] != (
                msgs.line("CORE_RECEPTION_START")):
            number, step = self.items[0] if self.items else (2, "")
            raise self.error(number, f"expected the reception thread's first "
                             f"line, found {step!r}")
        self.idle = False
        self.steps = []  # the reception thread's steps since its receive
        recv = self._reception()
        tesa = None
        # Sends whose loss line may still come, per thread.
        open_send = {SERVER: None, RESENDER: None}
        next(recv)
        for number, step in self.items[1:]:
            if isinstance(step, tuple):
                self.deliveries.append((number, step[1]))
                continue
            if step == LINK_DELAYED_SENT:
                self.delayed_sent.append(number)
                continue
            if step == LOSS or step in (LINK_DUPLICATE, LINK_CORRUPT) or (
                    LINK_DELAY.match(step) or LINK_QUEUE_FULL.match(step)):
                owners = [k for k, d in open_send.items() if d is not None]
                if len(owners) != 1:
                    raise self.error(number, "a link line that cannot be "
                                     "told apart between the reception "
                                     "thread and the resender")
                self._link(open_send[owners[0]], number, step)
                if step == LOSS:
                    open_send[owners[0]] = None
                continue
            if step in RESENDER_LINES:
                if step == msgs.line("RESENDER_START"):
                    if tesa is not None:
                        raise self.error(number, "a second resender while "
                                         "one runs")
                    tesa = self._resender()
                    next(tesa)
                    self.resender_seen = True
                    continue
                if tesa is None and step in ANSWER_LINES:
                    # No resender runs: the reception thread answers a
                    # repeated SYN itself, with the same two blocks.
                    pass
                elif tesa is None:
                    raise self.error(number, f"a resender line with no "
                                     f"resender running: {step!r}")
                else:
                    open_send[RESENDER] = None
                    result = tesa.send((number, step))
                    if isinstance(result, Datagram):
                        open_send[RESENDER] = result
                    elif result == "end":
                        tesa = None
                    continue
            open_send[SERVER] = None
            if step == msgs.line("CORE_RECV_BEGIN"):
                self.steps = []
            self.steps.append(number)
            result = recv.send((number, step))
            if isinstance(result, Datagram):
                open_send[SERVER] = result
        if not self.idle and not live:
            number = self.items[-1][0]
            raise self.error(number, "the trace ends in the middle of the "
                             "reception thread's handling of a datagram: "
                             "cut short")
        self._blocks(decode(raw).split("\n"))

    def _blocks(self, text):
        """What the steps leave out, once they are read: each datagram's
        header fields from its block (the other threads' lines between
        them skipped; a copy the link made has its original's), and each
        receive's lines, from its first step to its last without the lines
        the other threads wrote between."""
        def line(n):
            return text[n - 1] if 0 < n <= len(text) else ""

        for e in self.events:
            if isinstance(e, Datagram):
                e.pdu = (e.duplicate_of.pdu if e.duplicate_of is not None
                         else scattered_pdu_fields(line(n) for n in e.span))
            elif isinstance(e, Receive) and e.steps:
                e.span = [n for n in range(min(e.steps), max(e.steps) + 1)
                          if not other_thread(line(n))]

    def _syn_ack(self, side, first, addr_line):
        """A SYN-ACK sent: the first, or a copy of it."""
        self.syn_acks += 1
        d = Datagram(side, "SYN-ACK", first, copy=self.syn_acks)
        d.span = list(range(first - 1, addr_line + 4))
        self.events.append(d)
        return d

    def _resender(self):
        number, step = yield None
        while True:
            if step == TESA_END:
                self.events.append(Note(RESENDER, number, "resender ends"))
                yield "end"
                return
            if step != msgs.title("TITLE_SYN_ACK_AGAIN"):
                raise self.error(number, f"unexpected resender line "
                                 f"{step!r}")
            number2, step = yield None
            if step != msgs.title("TITLE_SYN_ACK_AGAIN_TO"):
                raise self.error(number2, f"expected 'a l'adresse', found "
                                 f"{step!r}")
            d = self._syn_ack(RESENDER, number, number2)
            number, step = yield d
            d.span.append(number)
            if step != msgs.line("RESENDER_RESENT"):
                raise self.error(number, f"expected "
                                 f"{msgs.line('RESENDER_RESENT')!r}, "
                                 f"found {step!r}")
            number, step = yield None

    def _reception(self):
        """A generator fed the reception thread's steps one by one; yields a
        Datagram just sent (its loss line may follow) or None."""
        def check(text):
            if step != text:
                raise self.error(number, f"expected {text!r}, found "
                                 f"{step!r}")

        def expect(text):
            nonlocal number, step
            number, step = yield None
            check(text)

        self.idle = True
        number, step = yield None
        while True:
            check(msgs.line("CORE_RECV_BEGIN"))
            # Blocked in its receive: a trace may end here.
            self.idle = True
            number, step = yield None
            self.idle = False
            check(RECV_DONE)
            yield from expect(msgs.line("CORE_RECV_END"))
            number, step = yield None
            if step == msgs.line("CORE_RECV_ERROR"):
                self.idle = True
                number, step = yield None
                continue
            if step != msgs.title("TITLE_DISPATCHED"):
                raise self.error(number, f"expected 'pdu reçu' or 'Error in "
                                 f"recv', found {step!r}")
            r = Receive(number, None)
            r.first = number
            r.steps = self.steps
            self.events.append(r)
            number, step = yield None
            if step == msgs.line("SOCKET_NOT_FOUND"):
                number, step = yield None
            r.line = number
            if step == msgs.line("DATA_BUFFERED"):
                r.what = "delivered"          # level 1: no acknowledgement
                self.idle = True  # a trace may end after this datagram
                number, step = yield None
            elif step == msgs.line("CALL", "process_syn_pdu"):
                r.what = "SYN"
                yield from expect(msgs.title("TITLE_SYN_ACK_MADE"))
                sent = number
                yield from expect(msgs.title("TITLE_SYN_ACK_TO"))
                d = self._syn_ack(SERVER, sent, number)
                number, step = yield d
                check(msgs.line("RESENDER_BEFORE"))
                number, step = yield None
                if step == msgs.line("RESENDER_FAILED"):
                    self.events.append(Note(SERVER, number,
                                            "no resender could start"))
                    number, step = yield None
                check(msgs.line("RESENDER_AFTER"))
                self.idle = True  # a trace may end after this datagram
                number, step = yield None
            elif step == msgs.line("SYN_REPEAT"):
                r.what = "repeated SYN"
                self.idle = True  # a trace may end after this datagram
                number, step = yield None
                if step == msgs.title("TITLE_SYN_ACK_AGAIN"):
                    # No resender runs: this thread answers the repeat.
                    r.what = "repeated SYN answered"
                    self.idle = False
                    sent = number
                    yield from expect(msgs.title("TITLE_SYN_ACK_AGAIN_TO"))
                    d = self._syn_ack(SERVER, sent, number)
                    self.idle = True
                    number, step = yield d
            elif step == msgs.line("HANDSHAKE_ACK"):
                r.what = "handshake ACK"
                yield from expect(msgs.line("CONNECTED"))
                self.idle = True  # a trace may end after this datagram
                number, step = yield None
            elif DATA_KEPT.match(step) or DATA_THROWN.match(step):
                # Levels 5 and 6: ahead of the expected message, thrown
                # away (Go-Back-N) or kept (Selective Repeat); acknowledged.
                kept = DATA_KEPT.match(step) is not None
                m = DATA_KEPT.match(step) or DATA_THROWN.match(step)
                r.what = "kept" if kept else "thrown away"
                r.expected = int(m.group(1))
                self.window = True
                yield from expect(msgs.title("TITLE_ACK_MADE") if kept else
                                  msgs.title("TITLE_ACK_AGAIN"))
                sent = number
                yield from expect(msgs.title("TITLE_ACK_TO") if kept
                                  else msgs.title("TITLE_ACK_AGAIN_TO"))
                d = Datagram(SERVER, "ACK", sent)
                d.span = list(range(sent - 1, number + 4))
                d.answers = r
                self.events.append(d)
                self.idle = True
                number, step = yield d
            elif DATA_OUTSIDE.match(step):
                # Beyond the receiver's window: not acknowledged.
                r.what = "beyond the window"
                r.expected = int(DATA_OUTSIDE.match(step).group(1))
                self.window = True
                self.idle = True
                number, step = yield None
            elif step in (msgs.line("DATA_RECEIVED"), msgs.line("DATA_REPEAT")):
                repeat = step != msgs.line("DATA_RECEIVED")
                r.what = "repeat" if repeat else "delivered"
                title = msgs.title("TITLE_ACK_AGAIN") if repeat else (
                    msgs.title("TITLE_ACK_MADE"))
                yield from expect(title)
                sent = number
                yield from expect(msgs.title("TITLE_ACK_AGAIN_TO")
                                  if repeat else
                                  msgs.title("TITLE_ACK_TO"))
                d = Datagram(SERVER, "ACK", sent)
                d.span = list(range(sent - 1, number + 4))
                d.answers = r
                self.events.append(d)
                self.idle = repeat
                number, step = yield d
                if not repeat:
                    check(msgs.line("DATA_BUFFERED"))
                    self.idle = True  # a trace may end after this datagram
                    number, step = yield None
                    # Level 6: the kept messages the gap was hiding.
                    r.released = []
                    while KEPT_DELIVERED.match(step):
                        r.released.append(int(
                            KEPT_DELIVERED.match(step).group(1)))
                        self.window = True
                        self.idle = False
                        yield from expect(msgs.line("DATA_BUFFERED"))
                        self.idle = True
                        number, step = yield None
            elif step == msgs.line("UNEXPECTED"):
                r.what = "unexpected"
                yield from expect(msgs.title("TITLE_SOCKET_STATE_NOW"))
                self.idle = True  # a trace may end after this datagram
                number, step = yield None
            else:
                raise self.error(number, f"expected what the dispatcher did "
                                 f"with the PDU, found {step!r}")


