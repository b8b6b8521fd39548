# SPDX-License-Identifier: MIT
# Copyright 2026 the BREL developers (see LICENSE); every module of this
# package is under the same licence.
"""Reading and drawing BREL exchanges: the package behind tools/brel_chart.py.

Reading (one list of events from two traces):
    trace.py         a trace file (plain or stamped) as numbered lines, and
                     the trace blocks both programs write
    events.py        the records every drawing uses: datagrams, receives,
                     notes, the sender's timers
    client_trace.py  the client's trace (one thread)
    window_trace.py  its data phase at levels 5 and 6 (two threads)
    server_trace.py  the server's trace (up to three threads on one output)
    exchange.py      both traces put together: who read what, in one order

Drawing (each built only on an Exchange):
    causal.py        the sequence chart in mscgen's language (no time axis)
    timed.py         the exchange against time, as SVG (PNG by rsvg-convert)
    burst.py         its time axis at levels 5 and 6, where bursts are drawn
                     larger
    page.py          one self-contained HTML page to step through the run
    page_template.py its skeleton, style and script
    wire.py          the header bytes a datagram carried

Everything runs in the one thread of the tool.
"""
