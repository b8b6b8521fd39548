#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Copyright 2026 the BREL developers (see LICENSE)
"""Draws one BREL exchange from the traces of a client and its server.

Reads the two traces as the programs write them with BREL_DEBUG=1 and
writes the exchange's sequence chart in mscgen's language; with mscgen
installed it also draws it to SVG and PNG. Traces stamped by
tools/brel_stamp.py (each line "SECONDS<TAB>line") are found out by
themselves: the chart is then drawn against time (BASE.svg, and BASE.png
with rsvg-convert), and BASE.html, a page to step through the run, is
written beside it.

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

The reading and the drawings live in tools/brelchart/ (see its __init__).
"""

import argparse
import os
import sys

# The package beside this file; no byte code left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from brelchart import causal, page, timed  # noqa: E402
from brelchart.events import CLIENT  # noqa: E402
from brelchart.exchange import read_exchange  # noqa: E402
from brelchart.trace import TraceError, read_trace  # noqa: E402


def window(text):
    """--window T0:T1 as two floats, T0 < T1."""
    try:
        t0, t1 = (float(part) for part in text.split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected T0:T1, found {text!r}")
    if not 0 <= t0 < t1:
        raise argparse.ArgumentTypeError(f"expected 0 <= T0 < T1: {text!r}")
    return t0, t1


def heading(exchange, loss, timeout, window=None):
    """The chart's default heading: the level, the loss rate (as built, or
    as seen in this run) and the time-out (as built, or measured from
    stamps; a plain trace does not say it). A chart of part of the run
    counts what it draws and says what it leaves out."""
    level = exchange.level
    size = exchange.window_states[-1][4] if exchange.window_states else None
    parts = ["level 4: handshake, then stop-and-wait" if level == 4 else
             f"level 5: Go-Back-N, window {size}" if level == 5 and size else
             f"level 6: Selective Repeat, window {size}" if level == 6 and
             size else f"level {level}"]
    sent = len(exchange.datagrams)
    drawn = (timed.drawn(exchange, window) if window is not None else
             exchange.datagrams)
    if loss is not None:
        parts.append(f"{loss:g} % loss")
    left = sent - len(drawn)
    if left:
        shown = {id(d) for d in drawn}
        handshake = all(d.kind in ("SYN", "SYN-ACK") or (
            d.kind == "ACK" and d.side == CLIENT)
            for d in exchange.datagrams if id(d) not in shown)
        parts.append(f"{len(drawn)} datagrams drawn, "
                     f"{sum(d.lost for d in drawn)} lost")
        parts.append(f"the {left} of the handshake left out" if handshake
                     else f"the {left} outside the seconds drawn left out")
    elif loss is None:
        parts.append(f"{exchange.lost_count()} of {sent} datagrams lost")
    if timeout is None:
        timeout = exchange.measured_timeout()
    if timeout is not None and level >= 2:
        parts.append(f"time-out {seconds(timeout)}")
    return ", ".join(parts)


def seconds(t):
    return f"{t * 1000:.3g} ms" if t < 1 else f"{t:.3g} s"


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
    p.add_argument("--loss", metavar="PERCENT", type=float,
                   help="the loss rate the programs were built with, for "
                   "the heading (default: the share of datagrams dropped "
                   "in this run)")
    p.add_argument("--window", metavar="T0:T1", type=window,
                   help="stamped traces: draws only the seconds T0 to T1 "
                   "after the first datagram")
    p.add_argument("--data-only", action="store_true",
                   help="stamped traces: draws from the first data message "
                   "on (leaves out the handshake)")
    p.add_argument("--timeout", metavar="SECONDS", type=float,
                   help="the sender's time-out, for the heading (default: "
                   "measured from stamped traces)")
    args = p.parse_args(argv)
    try:
        exchange = read_exchange(read_trace(args.client),
                                 read_trace(args.server))
    except TraceError as e:
        print(f"brel_chart: {e}", file=sys.stderr)
        return 1
    rows, level = exchange.rows, exchange.level
    if args.events:
        print("\n".join(causal.event_lines(rows)))
        return 0
    cut = None
    if exchange.stamped:
        cut = args.window
        if args.data_only and cut is None:
            cut = timed.data_window(exchange)
    title = args.title or heading(exchange, args.loss, args.timeout, cut)
    os.makedirs(os.path.dirname(args.output) or ".", exist_ok=True)
    if exchange.stamped:
        chart = timed.svg(exchange, title, cut)
        written = timed.write(chart, args.output)
        written.append(page.write(exchange, title, args.output, cut, chart))
        print(f"brel_chart: wrote {', '.join(written)}")
        if not written[1].endswith(".png"):
            print("brel_chart: rsvg-convert is not installed, so no PNG was "
                  "drawn (as root: apt-get install -y librsvg2-bin)",
                  file=sys.stderr)
        return 0
    msc_path = args.output + ".msc"
    os.makedirs(os.path.dirname(msc_path) or ".", exist_ok=True)
    with open(msc_path, "w", encoding="utf-8") as f:
        f.write(causal.msc_source(exchange.resender, rows, title))
    written = causal.draw(msc_path, args.output)
    if written is None:
        print(f"brel_chart: wrote {msc_path}; mscgen is not installed, so "
              f"nothing was drawn (as root: apt-get install -y mscgen)",
              file=sys.stderr)
        return 0
    print(f"brel_chart: wrote {msc_path}, {written[0]} and {written[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
