"""The exchange of a running session, read from its stamped traces by the
chart tool's own reader (brelchart, in its live mode) and drawn by its own
drawings: the timed chart, and the page's record of each datagram (fields,
bytes, decision, trace lines, state). Called by the session's watcher
thread.
"""

import os

from brelchart import page, timed
from brelchart.exchange import read_exchange
from brelchart.trace import Trace, TraceError, split_stamps

import brel_chart


def read_stamped(path, name):
    """A stamped trace as written so far, up to its last whole line; None
    while nothing is written."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError:
        return None
    raw = raw[:raw.rfind(b"\n") + 1]
    if not raw:
        return None
    stamped = split_stamps(raw)
    if stamped is None:
        return None
    return Trace(name, stamped[0], stamped[1])


def trace_lines(path):
    """The lines of a stamped trace written so far, stamps taken off."""
    trace = read_stamped(path, os.path.basename(path))
    return [] if trace is None else trace.text_lines


def newest(records):
    """The record of the latest thing that happened (a read, or else a
    send), and its place."""
    best, when = None, None
    for i, r in enumerate(records):
        t = r["read"] if r["read"] is not None else r["sent"]
        if when is None or t >= when:
            best, when = i, t
    return best


def snapshot(directory, timeout_s):
    """The chart and the records of the run so far, or None when the two
    traces do not read yet as one run (the client not started, or a step
    half written: the next reading takes it)."""
    client = read_stamped(os.path.join(directory, "client.stamped.log"),
                          "client")
    server = read_stamped(os.path.join(directory, "server.stamped.log"),
                          "server")
    if client is None or server is None:
        return None
    try:
        exchange = read_exchange(client, server, live=True)
    except TraceError:
        return None
    title = brel_chart.heading(exchange, None, timeout_s)
    cut = timed.data_window(exchange) if exchange.level >= 5 else None
    svg = timed.svg(exchange, title, cut)
    records = page.model(exchange) if exchange.datagrams else []
    return {"svg": svg, "records": records, "newest": newest(records),
            "title": title}
