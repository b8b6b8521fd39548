#!/usr/bin/env python3
"""Draws one BREL exchange as a message sequence chart.

Reads the trace of a client and the trace of its server, as the programs
write them with BREL_DEBUG=1, and writes the chart's mscgen source; with
mscgen installed it also draws it to SVG and PNG.

    tools/brel_chart.py client.log server.log -o build/demo/exchange
        writes exchange.msc, and exchange.svg and exchange.png with mscgen
    tools/brel_chart.py client.log server.log --events
        prints the chart's rows, one per line, and draws nothing

Lifelines: the client, the server's reception thread and, at level 4, the
server's SYN-ACK resender. Every datagram is an arc from its sender to its
receiver, labelled as the Wireshark dissector's Info column speaks (SYN,
SYN-ACK, ACK n, DATA seq n "text"); a datagram the link emulator dropped is
a lost arc (-x); a copy sent again says which copy it is. Notes show what
the receiver did with a datagram (a message delivered to the application,
a repeat acknowledged again and not delivered, ...).

The rows follow the causal order: the k-th datagram one side sent and the
emulator did not drop is the k-th datagram the other side received (the
loopback never reorders), and each side's own lines keep their order.

A trace that cannot be read (cut short, written with BREL_DEBUG=0, or two
traces of different runs) stops the tool with one error naming the file and
line where it gave up, and exit status 1; no chart is written then.
"""

import argparse
import os
import shutil
import subprocess
import sys

PDU_RULE = "-" * 42
BLOCK_RULE = "-" * 34
PDU_FIELDS = ("ACK Flag", "FIN Flag", "SYN Flag", "Source Port",
              "Destination Port", "Sequence Number", "Acknowledgment Number",
              "Payload Size")
SOCKET_FIELDS = ("Socket File Descriptor", "Socket Protocol State",
                 "Socket Address IP", "Socket Address Port",
                 "Remote Address IP", "Remote Address Port",
                 "Local Sequence Number", "Remote Sequence Number")
LOSS = "[BREL-CORE] Perte du paquet"
RECV_DONE = "debug : 169"
NO_NUMBER = 4294967295
TEXT_SHOWN = 24  # characters of a message shown in a label

CLIENT, SERVER, RESENDER = "c", "s", "t"


class TraceError(Exception):
    """A trace the tool cannot read: names the file and line."""

    def __init__(self, name, line, what):
        where = f"{name}:{line}" if line else name
        super().__init__(f"{where}: {what}")


# ---------------------------------------------------------------------------
# Events
# ---------------------------------------------------------------------------

class Datagram:
    """One datagram sent by one side; lost when the emulator dropped it."""

    def __init__(self, side, kind, line, seq=None, ack_num=None, text=None,
                 copy=1):
        self.side = side        # CLIENT, SERVER or RESENDER
        self.kind = kind        # "SYN", "SYN-ACK", "ACK" or "DATA"
        self.line = line        # line of the sender's trace
        self.seq = seq
        self.ack_num = ack_num
        self.text = text
        self.copy = copy
        self.lost = False      # dropped by the sender's link emulator
        self.unheard = False   # sent before the server was listening

    def label(self):
        if self.kind == "ACK":
            s = f"ACK {self.ack_num}"
        elif self.kind == "DATA":
            s = f'DATA seq {self.seq} "{shown(self.text)}"'
        else:
            s = self.kind
        if self.copy > 1:
            s += f" (copy {self.copy})"
        return s


class Receive:
    """One datagram read by one side; paired later with the other side's
    send of it."""

    def __init__(self, line, what, text=None):
        self.line = line
        self.what = what   # what the receiver made of it (see NOTES)
        self.text = text   # the payload, for data
        self.datagram = None


class Note:
    """A note on one lifeline: what a side made of a datagram."""

    def __init__(self, side, line, text):
        self.side = side
        self.line = line
        self.text = text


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


# ---------------------------------------------------------------------------
# Line source
# ---------------------------------------------------------------------------

class Lines:
    """The lines of one trace, with their numbers."""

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

    def field(self, name):
        number, got = self.take()
        prefix = name + ": "
        if not got.startswith(prefix):
            self.pos -= 1
            raise self.error(f"expected the field {name!r}, found {got!r}")
        return got[len(prefix):]


def decode(raw):
    return raw.decode("utf-8", errors="replace")


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise TraceError(path, 0, f"cannot read the file: {e.strerror}")


# ---------------------------------------------------------------------------
# Client trace (one thread: every line in order)
# ---------------------------------------------------------------------------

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
    if got == "Payload Data is NULL":
        pdu["text"] = None
    elif got.startswith("Payload Data: "):
        text = got[len("Payload Data: "):]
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


def read_socket_block(lines, title):
    lines.expect(BLOCK_RULE, " (a socket block)")
    lines.expect(title)
    for name in SOCKET_FIELDS:
        lines.field(name)
    lines.expect(BLOCK_RULE, " (end of the socket block)")


def read_addr_block(lines, title):
    lines.expect(BLOCK_RULE, " (an address block)")
    lines.expect(title)
    lines.field("IP Address")
    lines.field("Port")
    lines.expect(BLOCK_RULE, " (end of the address block)")


def lost(lines):
    """Takes the loss line the emulator writes for a dropped datagram."""
    if lines.peek() == LOSS:
        lines.take()
        return True
    return False


def kind_of(pdu):
    if pdu["SYN Flag"] == 1 and pdu["ACK Flag"] == 1:
        return "SYN-ACK"
    if pdu["SYN Flag"] == 1:
        return "SYN"
    if pdu["ACK Flag"] == 1:
        return "ACK"
    return "DATA"


def debug0_check(lines, name):
    """The first block tells a debug-1 trace from a debug-0 one."""
    if lines.at_end():
        raise TraceError(name, 0, "the trace is empty")
    lines.expect("[BREL] Appel de la fonction: brel_socket",
                 " (the first line of a trace)")
    if lines.peek() == "[VORNE] Erreur a la creation du socket BREL!":
        raise lines.error("the program could not create its socket (port "
                          "taken): no exchange to draw")
    # At debug 1 the socket's block comes first, before the server's
    # reception thread starts; at debug 0 the program's own line or that
    # thread's first line does.
    if lines.peek() in ("[VORNE] Creation du socket BREL: OK",
                        "[BREL-CORE] Demarrage du thread de reception "
                        "reseau..."):
        raise lines.error("no trace blocks after brel_socket: this program "
                          "was built with BREL_DEBUG=0; the chart needs "
                          "BREL_DEBUG=1")


def read_client(name, raw):
    text = decode(raw)
    parts = text.split("\n")
    if parts and parts[-1] == "":
        parts.pop()
    lines = Lines(name, [(i + 1, t) for i, t in enumerate(parts)])
    events = []  # Datagram (sent), Receive, Note, in the trace's order
    debug0_check(lines, name)
    # Only a server binds. Its reception thread writes its first lines
    # before, between or after the program's own, so the bind is looked for
    # anywhere rather than right after the socket's creation.
    for number, text in lines.items:
        if text == "[BREL] Appel de la fonction: brel_bind":
            raise lines.error("this is a server's trace: give the client's "
                              "trace first, then the server's", at=number)
    read_socket_block(lines, "état du socket")
    lines.expect("[VORNE] Creation du socket BREL: OK")
    level = 2

    def send(kind, number, pdu=None, copy=1, seq=None, ack_num=None,
             text=None):
        d = Datagram(CLIENT, kind, number, seq=seq, ack_num=ack_num,
                     text=text, copy=copy)
        d.lost = lost(lines)
        events.append(d)
        return d

    def receive(title):
        number = lines.number()
        pdu = read_pdu_block(lines, title)
        r = Receive(number, kind_of(pdu))
        r.pdu = pdu
        events.append(r)
        return r

    if lines.peek() == PDU_RULE:
        # Level 4: the handshake.
        level = 4
        number = lines.number()
        read_pdu_block(lines, "creation du pdu SYN:")
        read_addr_block(lines, "envoi du pdu SYN vers l'adresse :")
        send("SYN", number)
        syn_copy = 1
        established = False
        while True:
            lines.expect(RECV_DONE, " (the end of a receive)")
            nxt = lines.peek()
            if nxt == "[VORNE] Connexion du socket BREL: OK":
                if not established:
                    raise lines.error("connected without a SYN-ACK")
                break
            if nxt in (LOSS, "SYN ACK pas encore recu, envoi d'un doublon "
                       "du syn"):
                syn_copy += 1
                number = lines.number()
                d = Datagram(CLIENT, "SYN", number, copy=syn_copy)
                d.lost = lost(lines)
                events.append(d)
                lines.expect("SYN ACK pas encore recu, envoi d'un doublon du "
                             "syn")
                continue
            r = receive("pdu reçu :")
            nxt = lines.peek()
            if nxt == "Bon PDU SYN ACK recu ":
                lines.take()
                r.what = "SYN-ACK"
                number = lines.number()
                ack = read_pdu_block(lines, "creation du pdu ACK:")
                read_addr_block(lines, "envoi du pdu ACK vers l'adresse :")
                send("ACK", number, ack_num=ack["Acknowledgment Number"])
                established = True
            else:
                lines.expect("Le pdu recu n'est pas un SYN ACK")
                events.append(Note(CLIENT, r.line, "not a SYN-ACK, ignored"))
        lines.take()
    else:
        read_socket_block(
            lines, "État du socket aprés l'établissement de la connection :")
        lines.expect("[VORNE] Connexion du socket BREL: OK")
    lines.expect("[VORNE] Entrez vos message a envoyer, CTRL+D pour quitter")

    while True:
        if lines.peek() == "[BREL] Appel de la fonction :  brel_close":
            lines.take()
            break
        if lines.at_end():
            raise lines.error("the trace ends before brel_close: cut short")
        number = lines.number()
        data = read_pdu_block(lines, "creation du pdu data:")
        read_addr_block(lines, "envoi du pdu data vers l'adresse :")
        seq, text = data["Sequence Number"], data["text"]
        copy = 1
        send("DATA", number, seq=seq, text=text)
        lines.expect("Packet envoye")
        if lines.peek() == "278":
            while True:
                lines.expect("278", " (the sender's wait)")
                lines.expect(RECV_DONE, " (the end of a receive)")
                marker = lines.take()[1]
                if marker == "280":
                    copy += 1
                    number = lines.number()
                    d = Datagram(CLIENT, "DATA", number, seq=seq, text=text,
                                 copy=copy)
                    d.lost = lost(lines)
                    events.append(d)
                    lines.expect("282")
                    lines.expect("Pas de pdu recu, envoi d'un doublon")
                    continue
                if marker != "286":
                    lines.pos -= 1
                    raise lines.error(f"expected 280 or 286 after a receive, "
                                      f"found {marker!r}")
                r = receive("pdu reçu :")
                nxt = lines.peek()
                if nxt == "le bon Ack a été reçu":
                    lines.take()
                    read_socket_block(
                        lines, "État du socket aprés la reception du ack")
                    break
                if nxt == "PDU SYN ACK recu a nouveau (Doublon) ":
                    lines.take()
                    number = lines.number()
                    ack = read_pdu_block(lines, "creation du pdu ACK:")
                    read_addr_block(lines,
                                    "envoi du pdu ACK vers l'adresse :")
                    events.append(Note(CLIENT, r.line,
                                       "repeated SYN-ACK: answered again"))
                    send("ACK", number, ack_num=ack["Acknowledgment Number"])
                    continue
                lines.expect("mauvais pdu reçu")
                events.append(Note(CLIENT, r.line,
                                   "not the ACK awaited, ignored"))
        else:
            level = 1  # no acknowledgement awaited
        lines.field("[VORNE] Appel de brel_send avec un message de taille ")
        lines.field("[VORNE] Appel de brel_send valeur de retour ")
    if not lines.at_end():
        raise lines.error(f"unexpected line after brel_close: "
                          f"{lines.peek()!r}")
    return level, events


# ---------------------------------------------------------------------------
# Server trace (three threads writing to one output)
# ---------------------------------------------------------------------------

MESSAGE = b"[VORNE] Message Recu : "
SIZE = "[VORNE] Reception d'un message de taille : "
TESA_END = "!Destruction du TESA!"

# Lines of the server's main thread: its own lines and its socket blocks.
MAIN_LINES = {
    "[BREL] Appel de la fonction: brel_socket",
    "[BREL] Appel de la fonction: brel_bind",
    "[BREL] Appel de la fonction: brel_accept",
    "[BREL] Appel de la fonction: brel_recv",
    "procède au app_buffer_get",
    "payload récupéré",
    "état du socket",
    "état du socket en attendant l'établissement de connection",
    "État du socket aprés la connection :",
}
# Lines of the SYN-ACK resender.
RESENDER_LINES = {
    "début du TESA : thread d'envoi de SYN ACK'",
    "renvoi du pdu syn ack",
    "a l'adresse",
    "TESA: je renvoie le Syn ack",
    TESA_END,
}
# Field lines of the blocks: the threads' blocks may interleave, so the
# server is read from its one-line steps, never from its blocks' fields.
BLOCK_PREFIXES = tuple(f + ": " for f in PDU_FIELDS + SOCKET_FIELDS) + (
    "Payload Data", "IP Address: ", "Port: ")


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

    def error(self, line, what):
        return TraceError(self.name, line, what)

    def read(self, raw):
        first = decode(raw).split("\n", 2)
        lines = Lines(self.name, list(enumerate(first[:2], start=1)))
        debug0_check(lines, self.name)
        if lines.peek() != BLOCK_RULE:
            raise lines.error(f"expected the socket block, found "
                              f"{lines.peek()!r}")
        if b"[BREL] Appel de la fonction: brel_bind\n" not in raw:
            raise lines.error("this is not a server's trace (it never binds): "
                              "give the client's trace first, then the "
                              "server's")
        if not self.items or self.items[0][1] != (
                "[BREL-CORE] Demarrage du thread de reception reseau..."):
            number, step = self.items[0] if self.items else (2, "")
            raise self.error(number, f"expected the reception thread's first "
                             f"line, found {step!r}")
        self.idle = False
        recv = self._reception()
        tesa = None
        # Sends whose loss line may still come, per thread.
        open_send = {SERVER: None, RESENDER: None}
        next(recv)
        for number, step in self.items[1:]:
            if isinstance(step, tuple):
                self.deliveries.append((number, step[1]))
                continue
            if step == LOSS:
                owners = [k for k, d in open_send.items() if d is not None]
                if len(owners) != 1:
                    raise self.error(number, "a loss line that cannot be "
                                     "told apart between the reception "
                                     "thread and the resender")
                open_send[owners[0]].lost = True
                open_send[owners[0]] = None
                continue
            if step in RESENDER_LINES:
                if step == "début du TESA : thread d'envoi de SYN ACK'":
                    if tesa is not None:
                        raise self.error(number, "a second resender while "
                                         "one runs")
                    tesa = self._resender()
                    next(tesa)
                    self.resender_seen = True
                    continue
                if tesa is None:
                    raise self.error(number, f"a resender line with no "
                                     f"resender running: {step!r}")
                open_send[RESENDER] = None
                result = tesa.send((number, step))
                if isinstance(result, Datagram):
                    open_send[RESENDER] = result
                elif result == "end":
                    tesa = None
                continue
            open_send[SERVER] = None
            result = recv.send((number, step))
            if isinstance(result, Datagram):
                open_send[SERVER] = result
        if not self.idle:
            number = self.items[-1][0]
            raise self.error(number, "the trace ends in the middle of the "
                             "reception thread's handling of a datagram: "
                             "cut short")

    def _resender(self):
        copy = 1
        number, step = yield None
        while True:
            if step == TESA_END:
                self.events.append(Note(RESENDER, number, "resender ends"))
                yield "end"
                return
            if step != "renvoi du pdu syn ack":
                raise self.error(number, f"unexpected resender line "
                                 f"{step!r}")
            number2, step = yield None
            if step != "a l'adresse":
                raise self.error(number2, f"expected 'a l'adresse', found "
                                 f"{step!r}")
            copy += 1
            d = Datagram(RESENDER, "SYN-ACK", number, copy=copy)
            self.events.append(d)
            number, step = yield d
            if step != "TESA: je renvoie le Syn ack":
                raise self.error(number, f"expected 'TESA: je renvoie le Syn "
                                 f"ack', found {step!r}")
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
            check("je vais recv")
            # Blocked in its receive: a trace may end here.
            self.idle = True
            number, step = yield None
            self.idle = False
            check(RECV_DONE)
            yield from expect("j'ai recv")
            number, step = yield None
            if step == "Error in recv":
                self.idle = True
                number, step = yield None
                continue
            if step != "pdu reçu":
                raise self.error(number, f"expected 'pdu reçu' or 'Error in "
                                 f"recv', found {step!r}")
            r = Receive(number, None)
            self.events.append(r)
            number, step = yield None
            if step == "socket non trouvé":
                number, step = yield None
            r.line = number
            if step == "data in the buffer":
                r.what = "delivered"          # level 1: no acknowledgement
                self.idle = True  # a trace may end after this datagram
                number, step = yield None
            elif step == "[BREL] Appel de la fonction: process_syn_pdu":
                r.what = "SYN"
                yield from expect("Construction du Pdu SYN ACK : ")
                sent = number
                yield from expect("Envoi du PDU SYN ACK à l'adresse:")
                d = Datagram(SERVER, "SYN-ACK", sent)
                self.events.append(d)
                number, step = yield d
                check("avant creation thread TESA")
                number, step = yield None
                if step == "creation du thread TESA impossible":
                    self.events.append(Note(SERVER, number,
                                            "no resender could start"))
                    number, step = yield None
                check("aprés creation thread TESA")
                self.idle = True  # a trace may end after this datagram
                number, step = yield None
            elif step == "Doublon PDU SYN recu":
                r.what = "repeated SYN"
                self.idle = True  # a trace may end after this datagram
                number, step = yield None
            elif step == "PDU ACK recu ":
                r.what = "handshake ACK"
                yield from expect("Connexion établie")
                self.idle = True  # a trace may end after this datagram
                number, step = yield None
            elif step in ("PDU data recu ", "PDU data recu (Doublon)"):
                repeat = step != "PDU data recu "
                r.what = "repeat" if repeat else "delivered"
                title = "recreation du pdu ACK:" if repeat else (
                    "creation du pdu ACK:")
                yield from expect(title)
                sent = number
                yield from expect("renvoi du pdu ACK vers l'adresse :"
                                  if repeat else
                                  "envoi du pdu ACK vers l'adresse :")
                d = Datagram(SERVER, "ACK", sent)
                d.answers = r
                self.events.append(d)
                self.idle = repeat
                number, step = yield d
                if not repeat:
                    check("data in the buffer")
                    self.idle = True  # a trace may end after this datagram
                    number, step = yield None
            elif step == "PDU inattendu recu :":
                r.what = "unexpected"
                yield from expect("l'état du socket")
                self.idle = True  # a trace may end after this datagram
                number, step = yield None
            else:
                raise self.error(number, f"expected what the dispatcher did "
                                 f"with the PDU, found {step!r}")


# ---------------------------------------------------------------------------
# Matching the two traces
# ---------------------------------------------------------------------------

# What the server's dispatcher may make of each kind of client datagram.
SERVER_TAKES = {
    "DATA": {"delivered", "repeat", "unexpected"},
    "SYN": {"SYN", "repeated SYN", "unexpected"},
    "ACK": {"handshake ACK", "unexpected"},
}

NOTES = {
    "delivered": None,  # a note with the message's text
    "repeat": "acknowledged again, not delivered",
    "repeated SYN": "repeated SYN, ignored",
    "handshake ACK": "ESTABLISHED",
    "unexpected": "unexpected PDU, ignored",
    "SYN": "SYN_RECEIVED",
}


def pair(csent, srecv, cevents, sevents, server, fail):
    """Pairs each datagram of one side with the other side's receive of it,
    in order, and checks that each side read what the other sent."""
    # The client's datagrams that reached the server, and its receives.
    client_name, server_name = server.client_name, server.name
    for d, r in zip(csent, srecv):
        r.datagram = d
        if r.what not in SERVER_TAKES[d.kind]:
            fail(server_name, r.line, f"the server took a {d.kind} from the "
                 f"client's line {d.line} as {r.what!r}")
        if d.kind == "DATA":
            r.text = d.text
    # The server's acknowledgements echo the sequence number received.
    for e in sevents:
        if isinstance(e, Datagram) and e.kind == "ACK":
            e.ack_num = e.answers.datagram.seq
    ssent = [e for e in sevents if isinstance(e, Datagram) and not e.lost]
    crecv = [e for e in cevents if isinstance(e, Receive)]
    if len(crecv) > len(ssent):
        fail(client_name, crecv[len(ssent)].line,
             f"the client received {len(crecv)} datagrams, the server sent "
             f"{len(ssent)} that were not dropped")
    for d, r in zip(ssent, crecv):
        r.datagram = d
        pdu = r.pdu
        if kind_of(pdu) != d.kind or (
                d.kind == "ACK" and pdu["Acknowledgment Number"] != d.ack_num):
            fail(client_name, r.line,
                 f"the client received {kind_of(pdu)} "
                 f"{pdu['Acknowledgment Number']}, the server's line "
                 f"{d.line} sent {d.label()}")
    # The application's prints are the messages queued, in order.
    queued = [r for r in srecv if r.what == "delivered"]
    if len(server.deliveries) > len(queued):
        line = server.deliveries[len(queued)][0]
        fail(server_name, line, "the server printed more messages than it "
             "received")
    for r, (line, text) in zip(queued, server.deliveries):
        if (text or "") != (r.text or ""):
            fail(server_name, line, f"the server printed {text!r}, the "
                 f"message received was {r.text!r}")
        r.printed = True


def chart_rows(client_name, client_raw, server_name, server_raw):
    """The chart's rows in causal order: ["arc", Datagram, rows until it is
    read (0: at once; None: dropped or never read)], ["read", Datagram] and
    ["note", side, text]."""
    level, cevents = read_client(client_name, client_raw)
    server = ServerReader(server_name, server_raw)
    server.read(server_raw)
    server.client_name = client_name
    sevents = server.events

    def fail(name, line, what):
        raise TraceError(name, line, what + " (the two traces do not belong "
                         "to one run, or one of them is cut short)")

    csent = [e for e in cevents if isinstance(e, Datagram) and not e.lost]
    srecv = [e for e in sevents if isinstance(e, Receive)]
    if len(srecv) > len(csent):
        fail(server_name, srecv[len(csent)].line,
             f"the server received {len(srecv)} datagrams, the client "
             f"sent {len(csent)} that were not dropped")
    if len(srecv) < len(csent):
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
            if getattr(r, "printed", False):
                return f'delivered: "{text}"'
            return f'queued: "{text}" (not printed before the trace ends)'
        return NOTES[r.what]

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
    return level, server.resender_seen, rows


# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

NAMES = {CLIENT: "client", SERVER: "server", RESENDER: "resender"}


def receiver_of(d):
    return SERVER if d.side == CLIENT else CLIENT


def arc_text(d, skip):
    """An arc's label: the datagram, and what became of it when it was
    neither dropped nor read at once."""
    label = d.label()
    if d.unheard:
        label += " (no server listening yet)"
    elif skip is None and not d.lost:
        label += " (never read)"
    return label


def event_lines(rows):
    """The chart's rows as text, one per line, in the order drawn: what the
    test compares. A sloped arc names the row where it is read."""
    out = []
    for row in rows:
        if row[0] == "note":
            out.append(f"note {NAMES[row[1]]}: {row[2]}")
        elif row[0] == "read":
            d = row[1]
            out.append(f"{NAMES[receiver_of(d)]} reads {d.label()}")
        else:
            d, skip = row[1], row[2]
            arrow = "-x" if d.lost else "->"
            out.append(f"{NAMES[d.side]} {arrow} {NAMES[receiver_of(d)]}: "
                       f"{arc_text(d, skip)}")
    return out


def msc_quote(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


NOTE_COLUMN = "n"  # an unlabelled column right of the server's notes


def msc_source(resender, rows, title):
    """The chart in mscgen's language. A note of the server goes into a
    column of its own, on the row of the arc it follows."""
    # Wide enough for a message's label between client and server, and for
    # a note on one line.
    scale = "1.9" if resender else "1.3"
    out = ["# Drawn by tools/brel_chart.py from a client and a server trace.",
           "msc {", f'  hscale="{scale}", wordwraparcs="true";', ""]
    entities = [f'{CLIENT} [label="client"]',
                f'{SERVER} [label="server: reception thread"]']
    if resender:
        entities.append(f'{RESENDER} [label="server: SYN-ACK resender"]')
    entities.append(f'{NOTE_COLUMN} [label="", linecolour="white"]')
    out.append("  " + ", ".join(entities) + ";")
    out.append(f'  --- [label="{msc_quote(title)}"];')
    lines = []     # each a list of items drawn on one row
    arc_line = {}  # id(datagram) -> (its row, its item's index)
    joinable = False
    for row in rows:
        if row[0] == "note":
            side = row[1]
            column = NOTE_COLUMN if side == SERVER else side
            item = f'{column} note {column} [label="{msc_quote(row[2])}"]'
            if side == SERVER and joinable:
                lines[-1].append(item)
            else:
                lines.append([item])
            joinable = False
        elif row[0] == "read":
            # The arc slopes down to this row.
            at, k = arc_line[id(row[1])]
            lines[at][k] = lines[at][k][:-1] + (
                f', arcskip="{len(lines) - at}"]')
            lines.append(["|||"])
            joinable = True
        else:
            d, skip = row[1], row[2]
            arrow = "-x" if d.lost else "->"
            attrs = [f'label="{msc_quote(arc_text(d, skip))}"']
            if d.lost:
                attrs.append('linecolour="red", textcolour="red"')
            elif d.unheard or skip is None:
                attrs.append('linecolour="grey", textcolour="grey"')
            arc_line[id(d)] = (len(lines), 0)
            lines.append([f"{d.side}{arrow}{receiver_of(d)} "
                          f"[{', '.join(attrs)}]"])
            joinable = True
    out.extend("  " + ", ".join(items) + ";" for items in lines)
    out.append("}")
    return "\n".join(out) + "\n"


def draw(msc_path, out_base):
    """Draws the chart with mscgen; returns the files written, or None
    when mscgen is not installed."""
    mscgen = shutil.which("mscgen")
    if mscgen is None:
        return None
    written = []
    for fmt in ("svg", "png"):
        path = f"{out_base}.{fmt}"
        subprocess.run([mscgen, "-T", fmt, "-o", path, msc_path], check=True)
        written.append(path)
    return written


def main(argv=None):
    p = argparse.ArgumentParser(
        description="Draws a BREL exchange from a client trace and a server "
        "trace (BREL_DEBUG=1) as a message sequence chart.")
    p.add_argument("client", help="the client's trace")
    p.add_argument("server", help="the server's trace")
    p.add_argument("-o", "--output", metavar="BASE",
                   help="writes BASE.msc, and BASE.svg and BASE.png with "
                   "mscgen (default: exchange)", default="exchange")
    p.add_argument("--events", action="store_true",
                   help="prints the chart's rows and writes nothing")
    p.add_argument("--title", default=None, help="the chart's heading")
    args = p.parse_args(argv)
    try:
        level, resender, rows = chart_rows(
            args.client, read_file(args.client),
            args.server, read_file(args.server))
    except TraceError as e:
        print(f"brel_chart: {e}", file=sys.stderr)
        return 1
    if args.events:
        print("\n".join(event_lines(rows)))
        return 0
    title = args.title or ("level 4: handshake, then stop-and-wait" if
                           level == 4 else f"level {level}")
    msc_path = args.output + ".msc"
    os.makedirs(os.path.dirname(msc_path) or ".", exist_ok=True)
    with open(msc_path, "w", encoding="utf-8") as f:
        f.write(msc_source(resender, rows, title))
    written = draw(msc_path, args.output)
    if written is None:
        print(f"brel_chart: wrote {msc_path}; mscgen is not installed, so "
              f"nothing was drawn (as root: apt-get install -y mscgen)",
              file=sys.stderr)
        return 0
    print(f"brel_chart: wrote {msc_path}, {written[0]} and {written[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
