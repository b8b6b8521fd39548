"""The records the readers make and every drawing is built on.

A Datagram is one datagram one side handed to its link, a Receive one
datagram a side read, a Note what a side made of something, a Timer one
pause or wait of the client's sender. Times are seconds on the stampers'
monotonic clock, None for a plain trace. Used from the tool's one thread.
"""

CLIENT, SERVER, RESENDER = "c", "s", "t"
TEXT_SHOWN = 24  # characters of a message shown in a label


class Datagram:
    """One datagram sent by one side; lost when the link dropped it."""

    def __init__(self, side, kind, line, seq=None, ack_num=None, text=None,
                 copy=1):
        self.side = side        # CLIENT, SERVER or RESENDER
        self.kind = kind        # "SYN", "SYN-ACK", "ACK" or "DATA"
        self.line = line        # line of the sender's trace
        self.seq = seq
        self.ack_num = ack_num
        self.text = text
        self.copy = copy
        self.lost = False       # dropped by the sender's link
        self.unheard = False    # sent before the server was listening
        self.span = [line]      # the sender's lines behind this send
        self.pdu = None         # the header fields the sender traced
        self.receive = None     # the Receive that read it, if any
        # What the scripted link did: the delay it was held for (ms), the
        # line where it finally left, the copy it sent twice, a corruption.
        self.delay_ms = None
        self.sent_line = line   # where it reached the wire
        self.duplicate_of = None
        self.corrupted = False
        self.queue_full = None  # the delay queue's bound, when it was full
        #                        and the link lost this copy for it
        # Level 6: "gap" for a copy sent because later ACKs showed its own
        # missing (a copy sent at a time-out has None).
        self.reason = None

    def label(self):
        if self.kind == "ACK":
            s = f"ACK {self.ack_num}"
        elif self.kind == "DATA":
            s = f'DATA seq {self.seq} "{shown(self.text)}"'
        else:
            s = self.kind
        if self.copy > 1:
            s += f" (copy {self.copy})"
        if self.reason == "gap":
            s += " (at a gap)"
        if self.duplicate_of is not None:
            s += " (duplicated by the link)"
        if self.queue_full is not None:
            s += " (delay queue full)"
        return s


def lose_to_full_queue(copies, bound):
    """A full delay queue's line: the link queues a datagram's copies in
    order (copies: the datagram, then the twins it made of it) and loses
    each one the queue cannot take, so the line loses the last copy not
    lost yet. False when every copy is lost already."""
    for d in reversed(copies):
        if not d.lost:
            d.lost, d.queue_full, d.delay_ms = True, bound, None
            return True
    return False


class Receive:
    """One datagram read by one side; paired later with the other side's
    send of it."""

    def __init__(self, line, what, text=None):
        self.line = line
        self.what = what   # what the receiver made of it (RECEIVER_NOTES)
        self.text = text   # the payload, for data
        self.datagram = None
        self.span = [line]  # the receiver's lines behind this receive
        self.first = line   # the line where the receive returned
        self.expected = None  # levels 5 and 6: the number the receiver
        #                      expected when it kept or threw this away


# What the server's dispatcher may make of a client's datagram (a
# Receive's what, "delivered" apart: its note is the message's text), and
# how each chart says it: the sequence chart and the page (exchange.py),
# then the timed chart (timed.py), which has less room beside its lifeline.
RECEIVER_NOTES = {
    "repeat": ("acknowledged again, not delivered",
               "repeat: acknowledged again, not delivered"),
    "repeated SYN": ("repeated SYN, ignored", "repeated SYN"),
    "repeated SYN answered": ("repeated SYN: answered, no resender runs",
                              "repeated SYN: answered"),
    "handshake ACK": ("ESTABLISHED", "ESTABLISHED"),
    "unexpected": ("unexpected PDU, ignored", "unexpected PDU, ignored"),
    "SYN": ("SYN_RECEIVED", "SYN_RECEIVED"),
    "kept": ("ahead: kept, acknowledged", "ahead: kept, acknowledged"),
    "thrown away": ("ahead: thrown away, last in order acknowledged again",
                    "ahead: thrown away"),
    "beyond the window": ("beyond the window: ignored",
                          "beyond the window: ignored"),
}


class Note:
    """A note on one lifeline: what a side made of a datagram."""

    def __init__(self, side, line, text):
        self.side = side
        self.line = line
        self.text = text


class Timer:
    """One pause (the sleep before a wait) or one wait of the client's
    sender, from one trace line to another; an empty wait ends in a
    time-out and is followed by a copy."""

    def __init__(self, kind, start, end, empty=False):
        self.kind = kind    # "pause" or "wait"
        self.start = start  # line of the client's trace
        self.end = end
        self.empty = empty


def shown(text):
    """A message as a label shows it: one line, control bytes as '?',
    long texts cut."""
    if text is None:
        return ""
    if text.endswith("\n"):
        text = text[:-1]
    text = "".join(ch if ch >= " " and ch != "\x7f" else "?" for ch in text)
    if len(text) > TEXT_SHOWN:
        text = text[:TEXT_SHOWN - 3] + "..."
    return text
