"""A trace as numbered lines, and the blocks both programs write.

A trace is the standard output of a program built with BREL_DEBUG=1. A
stamped trace (tools/brel_stamp.py) holds the same lines, each as
"SECONDS<TAB>line": it is read as the plain trace plus the time of each
line. Everything here is called from the tool's one thread.
"""

import re

from . import brel_messages as msgs

PDU_RULE = msgs.line("PDU_OPEN", "").split("\n")[0]
BLOCK_RULE = msgs.line("BLOCK_CLOSE")
PDU_FIELDS = ("ACK Flag", "FIN Flag", "SYN Flag", "Source Port",
              "Destination Port", "Sequence Number", "Acknowledgment Number",
              "Payload Size")
SOCKET_FIELDS = ("Socket File Descriptor", "Socket Protocol State",
                 "Socket Address IP", "Socket Address Port",
                 "Remote Address IP", "Remote Address Port",
                 "Local Sequence Number", "Remote Sequence Number")
LOSS = msgs.line("LINK_LOSS")
# A SYN-ACK the client reads again while it sends: it answers it again.
REPEATED_SYN_ACK = msgs.line("SYN_ACK_REPEAT")
RECV_DONE = msgs.line("CORE_RECV_DONE")
NO_NUMBER = 4294967295
SOCKET_FAILED = msgs.line("APP_SOCKET_FAILED")

# What the scripted link writes beside the send of a datagram (a scripted
# drop writes LOSS), and the line it writes when a delayed datagram leaves.
LINK_DUPLICATE = msgs.line("LINK_DUPLICATE")
LINK_DELAY = msgs.pattern("LINK_DELAY")
LINK_CORRUPT = msgs.line("LINK_CORRUPT")
LINK_DELAYED_SENT = msgs.line("LINK_DELAYED_SENT")
# After the delay line, one line per copy the full delay queue could not
# take (its bound in the group): that copy is lost by the link.
LINK_QUEUE_FULL = msgs.pattern("LINK_DELAY_QUEUE_FULL")

STAMP = re.compile(rb"^(\d+\.\d+)\t")


class TraceError(Exception):
    """A trace the tool cannot read: names the file and line."""

    def __init__(self, name, line, what):
        where = f"{name}:{line}" if line else name
        super().__init__(f"{where}: {what}")


class Trace:
    """One program's output: raw bytes as the program wrote them, its lines
    (for the page), and when stamped the time of each line (1-based)."""

    def __init__(self, name, raw, times=None):
        self.name = name
        self.raw = raw
        self.times = times  # None, or a list: times[n] is line n's time
        self.text_lines = decode(raw).split("\n")
        if self.text_lines and self.text_lines[-1] == "":
            self.text_lines.pop()

    def time(self, line):
        if self.times is None or not line:
            return None
        return self.times[min(line, len(self.times) - 1)]


def decode(raw):
    return raw.decode("utf-8", errors="replace")


def split_stamps(raw):
    """A stamped trace's plain bytes and the times of its lines, or None
    when the trace is not stamped (its first line carries no stamp)."""
    if not STAMP.match(raw):
        return None
    plain, times = [], [None]
    for line in raw.split(b"\n")[:-1] if raw.endswith(b"\n") else (
            raw.split(b"\n")):
        m = STAMP.match(line)
        if m is None:
            return None
        times.append(float(m.group(1)))
        plain.append(line[m.end():])
    return b"\n".join(plain) + b"\n", times


def read_trace(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise TraceError(path, 0, f"cannot read the file: {e.strerror}")
    stamped = split_stamps(raw)
    if stamped is None:
        return Trace(path, raw)
    return Trace(path, stamped[0], stamped[1])


class Lines:
    """The lines of one trace, with their numbers, read one by one."""

    def __init__(self, name, items):
        self.name = name
        self.items = items  # list of (line number, text)
        self.pos = 0

    def error(self, what, at=None):
        if at is None:
            at = self.items[self.pos][0] if self.pos < len(self.items) else (
                self.items[-1][0] if self.items else 0)
        return TraceError(self.name, at, what)

    def at_end(self):
        return self.pos >= len(self.items)

    def peek(self):
        return None if self.at_end() else self.items[self.pos][1]

    def number(self):
        return self.items[self.pos][0] if not self.at_end() else (
            self.items[-1][0] if self.items else 0)

    def last(self):
        """The number of the line taken last."""
        return self.items[self.pos - 1][0] if self.pos else 0

    def take(self):
        if self.at_end():
            raise self.error("the trace ends here, cut short")
        item = self.items[self.pos]
        self.pos += 1
        return item

    def expect(self, text, why=""):
        if self.at_end():
            raise self.error(f"the trace ends here, cut short (expected "
                             f"{text!r}{why})")
        number, got = self.items[self.pos]
        if got != text:
            raise self.error(f"expected {text!r}{why}, found {got!r}")
        self.pos += 1
        return number

    def expect_message(self, name):
        """The next line, written by the named message: its values."""
        pattern = msgs.pattern(name)
        if self.at_end():
            raise self.error(f"the trace ends here, cut short (expected "
                             f"{pattern.pattern!r})")
        number, got = self.items[self.pos]
        m = pattern.match(got)
        if m is None:
            raise self.error(f"expected {pattern.pattern!r}, found {got!r}")
        self.pos += 1
        return m.groups()

    def field(self, name):
        number, got = self.take()
        prefix = name + ": "
        if not got.startswith(prefix):
            self.pos -= 1
            raise self.error(f"expected the field {name!r}, found {got!r}")
        return got[len(prefix):]


def int_field(lines, name):
    value = lines.field(name)
    try:
        return int(value)
    except ValueError:
        lines.pos -= 1
        raise lines.error(f"the field {name!r} is not a number: {value!r}")


def read_pdu_block(lines, title):
    """A PDU block under the given title: its fields as a dict."""
    lines.expect(PDU_RULE, " (a PDU block)")
    lines.expect(title)
    pdu = {}
    for name in PDU_FIELDS:
        pdu[name] = int_field(lines, name)
    number, got = lines.take()
    if got == msgs.line("PDU_NO_DATA"):
        pdu["text"] = None
    elif got.startswith(msgs.prefix("PDU_DATA")):
        text = got[len(msgs.prefix("PDU_DATA")):]
        # A text that ends with its line end leaves an empty line.
        if lines.peek() == "":
            lines.take()
            text += "\n"
        pdu["text"] = text
    else:
        lines.pos -= 1
        raise lines.error(f"expected the payload line, found {got!r}")
    lines.expect(BLOCK_RULE, " (end of the PDU block)")
    return pdu


def scattered_pdu_fields(lines):
    """A PDU's fields read from the lines of its block where other threads'
    lines may come between them (skipped), or None when a field is
    missing; its payload is not read."""
    pdu = {}
    it = iter(lines)
    for name in PDU_FIELDS:
        prefix = name + ": "
        for line in it:
            if line.startswith(prefix):
                try:
                    pdu[name] = int(line[len(prefix):])
                except ValueError:
                    return None
                break
        else:
            return None
    pdu["text"] = None
    return pdu


def read_socket_block(lines, title):
    """A socket block under the given title: its fields as a dict."""
    lines.expect(BLOCK_RULE, " (a socket block)")
    lines.expect(title)
    fields = {name: lines.field(name) for name in SOCKET_FIELDS}
    lines.expect(BLOCK_RULE, " (end of the socket block)")
    return fields


def read_addr_block(lines, title):
    lines.expect(BLOCK_RULE, " (an address block)")
    lines.expect(title)
    lines.field("IP Address")
    lines.field("Port")
    lines.expect(BLOCK_RULE, " (end of the address block)")


def kind_of(pdu):
    if pdu["SYN Flag"] == 1 and pdu["ACK Flag"] == 1:
        return "SYN-ACK"
    if pdu["SYN Flag"] == 1:
        return "SYN"
    if pdu["ACK Flag"] == 1:
        return "ACK"
    return "DATA"


def socket_check(name, raw):
    """A program that could not create its socket wrote no exchange; its
    standard error says why, the trace does not."""
    at = decode(raw).split("\n").index(SOCKET_FAILED) + 1 if (
        ("\n" + SOCKET_FAILED + "\n").encode() in b"\n" + raw) else 0
    if at:
        raise TraceError(name, at, "the program could not create its socket "
                         "(socket not created: its standard error says "
                         "why): no exchange to draw")


def debug0_check(lines, name):
    """The first block tells a debug-1 trace from a debug-0 one."""
    if lines.at_end():
        raise TraceError(name, 0, "the trace is empty")
    lines.expect(msgs.line("CALL", "brel_socket"),
                 " (the first line of a trace)")
    # At debug 1 the socket's block comes first, before the server's
    # reception thread starts; at debug 0 the program's own line or that
    # thread's first line does.
    if lines.peek() in (msgs.line("APP_SOCKET_OK"),
                        msgs.line("CORE_RECEPTION_START")):
        raise lines.error("no trace blocks after brel_socket: this program "
                          "was built with BREL_DEBUG=0; the chart needs "
                          "BREL_DEBUG=1")
