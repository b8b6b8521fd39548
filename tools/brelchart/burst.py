"""Levels 5 and 6 against time: a window's messages and their ACKs cross
the loopback within a fraction of a millisecond, then the sender waits a
whole time-out. Drawn to one scale a burst is one line, and the stamps of
two programs, a few tens of microseconds apart, are less exact than the
order of what happened. So the sends and reads are put in their causes'
order first, and the time axis then draws two successive moments at least
a few pixels apart while a longer gap stays to scale. Used by timed.py
from the tool's one thread.
"""

import bisect

from .events import CLIENT, SERVER


def causal_times(exchange):
    """Each send's and read's time, ("sent" or "read", id(datagram)) ->
    seconds, and the client's lines along them, [(line, seconds)]. The two
    traces' events are merged by their stamps, each side's in its own order
    and each read after its send; each takes its stamp, or a nanosecond
    after the event before when its stamp is earlier."""
    queues = {CLIENT: [], SERVER: []}
    for d in exchange.datagrams:
        sender = CLIENT if d.side == CLIENT else SERVER
        receiver = SERVER if sender == CLIENT else CLIENT
        queues[sender].append(("sent", d, d.line,
                               exchange.time(sender, d.line)))
        if d.receive is not None:
            queues[receiver].append(("read", d, d.receive.first,
                                     exchange.time(receiver,
                                                   d.receive.first)))
    for q in queues.values():
        q.sort(key=lambda e: e[2])
    chain, client_at, last = {}, [], None
    while queues[CLIENT] or queues[SERVER]:
        heads = [(side, q[0]) for side, q in queues.items() if q]
        ready = [(side, e) for side, e in heads
                 if e[0] == "sent" or ("sent", id(e[1])) in chain]
        side, (what, d, line, t) = min(ready or heads,
                                       key=lambda h: h[1][3])
        queues[side].pop(0)
        if last is not None and t <= last:
            t = last + 1e-9
        last = t
        chain[(what, id(d))] = t
        if side == CLIENT:
            client_at.append((line, t))
    client_at.sort()
    return chain, client_at


def axis(times, px_per_s, min_px):
    """The time axis through the sorted moments: ((times, their heights in
    px), the stretches drawn larger than to scale [[t1, t2], ...]), or None
    for fewer than two moments."""
    if len(times) < 2:
        return None
    ys, runs = [0.0], []
    for a, b in zip(times, times[1:]):
        drawn = (b - a) * px_per_s
        if drawn < min_px:
            drawn = min_px
            if runs and runs[-1][1] == a:
                runs[-1][1] = b
            else:
                runs.append([a, b])
        ys.append(ys[-1] + drawn)
    return (times, ys), runs


def offset(knots, t, px_per_s):
    """t's height on the axis: between two moments in proportion, before
    the first and after the last to scale."""
    times, ys = knots
    k = bisect.bisect_right(times, t) - 1
    if k < 0:
        return ys[0] + (t - times[0]) * px_per_s
    if k >= len(times) - 1:
        return ys[-1] + (t - times[-1]) * px_per_s
    a, b = times[k], times[k + 1]
    return ys[k] + (t - a) / (b - a) * (ys[k + 1] - ys[k])
