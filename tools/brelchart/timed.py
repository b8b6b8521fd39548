"""The exchange against time, drawn as SVG from a stamped Exchange.

Time runs down. Each lifeline is a vertical line; a datagram is an arc from
the time its sender handed it to the wire to the time its receiver read it,
so a datagram that waited in a socket slopes (its label says how long); a datagram the link dropped
ends in a cross; on the client's lifeline each pause is a bar with its
length and each wait a thinner one, an empty wait ending in a time-out mark
before the copy that follows. The scale gives the sender's pause a fixed
height, so a 1 s and a 20 ms time-out give the same picture. PNG through
rsvg-convert (Debian's librsvg2-bin). Called from the tool's one thread.
"""

import bisect
import html
import math
import shutil
import subprocess

from . import burst
from .events import CLIENT, RESENDER, SERVER, shown

PAUSE_PX = 110         # the height of one pause of the sender
STRETCH_PX = 20        # levels 5 and 6: two moments at least this apart
TOP, BOTTOM = 84, 40   # room for the heading and below the last event
X = {CLIENT: 190, SERVER: 560, RESENDER: 760}
FONT = "font-family='DejaVu Sans, sans-serif'"
COLOURS = {"lost": "#c00000", "unheard": "#888888", "late": "#b05a00",
           "ok": "#000000"}


def esc(text):
    return html.escape(text, quote=True)


def nice_step(span):
    """A tick step (seconds) of 1, 2 or 5 times a power of ten giving about
    one tick per pause height."""
    step = 1e-6
    while step * 10 <= span:
        step *= 10
    for k in (1, 2, 5, 10):
        if step * k >= span * 0.8:
            return step * k
    return step * 10


def tick_text(t, step):
    """A tick's time in the unit its step is a whole number of."""
    if step >= 1:
        return f"{round(t)} s"
    if t >= 1 - step * 1e-6:
        # Past a second, seconds: "2500 ms" would not fit left of the axis.
        decimals = math.ceil(-math.log10(step) - 1e-9)
        return f"{t:.{decimals}f} s"
    if step >= 1e-3:
        return f"{round(t * 1000)} ms"
    return f"{round(t * 1e6)} µs"


def duration(seconds):
    if seconds >= 1:
        return f"{seconds:.3f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1000:.1f} ms"
    return f"{seconds * 1e6:.0f} µs"


class Timeline:
    """The times of an Exchange's datagrams and timers, relative to the
    first datagram, and the scale that draws them."""

    def __init__(self, exchange, window=None):
        self.x = exchange
        datagrams = exchange.datagrams
        self.chain = None  # see order()
        if exchange.stamped:
            self.order(exchange)
        # A run with nothing sent (no line on the client's input) starts
        # and ends with the client's first line.
        self.t0 = min((self.sent(d, absolute=True) for d in datagrams),
                      default=exchange.time(CLIENT, 1))
        pause = exchange.measured_timeout() or 0.02
        self.pause = pause
        self.px_per_s = PAUSE_PX / max(pause, 1e-4)
        end = max((self.last(d) for d in datagrams), default=0.0)
        self.window = window or (0.0, end)
        self.knots = None
        if self.chain is not None and exchange.level >= 5:
            self.stretch(exchange)

    def order(self, exchange):
        """The sends' and reads' times in their causes' order (see
        burst.causal_times). A line is stamped when its stamper reads it,
        so a stamper woken late stamps a send after the other side's read
        of it (by a millisecond or more on a loaded machine): each read is
        put after its send, or its arc would rise, and one read before the
        first send would fall outside the chart."""
        self.chain, self.client_at = burst.causal_times(exchange)

    def stretch(self, exchange):
        """Levels 5 and 6: the bursts drawn larger (see burst.axis); the
        stretched stretches are marked on the time axis."""
        times = {t - self.t0 for t in self.chain.values()}
        for timer in exchange.timers:
            times.add(self.line_time(timer.start))
            times.add(self.line_time(timer.end))
        axis = burst.axis(sorted(times), self.px_per_s, STRETCH_PX)
        if axis is not None:
            self.knots, self.stretched = axis

    def offset(self, t):
        """t's distance down the chart from the first datagram, in px."""
        if self.knots is None:
            return t * self.px_per_s
        return burst.offset(self.knots, t, self.px_per_s)

    def last(self, d):
        """When the last thing about d happened: read, or else sent."""
        t = self.read(d)
        return self.sent(d) if t is None else t

    def sent(self, d, absolute=False):
        side = CLIENT if d.side == CLIENT else SERVER
        if self.chain is not None and d.delay_ms is None:
            t = self.chain[("sent", id(d))]
        else:
            t = self.x.time(side, d.sent_line)
        return t if absolute else t - self.t0

    def held(self, d):
        """When the scripted link took a delayed datagram (before sent)."""
        if self.chain is not None:
            return self.chain[("sent", id(d))] - self.t0
        side = CLIENT if d.side == CLIENT else SERVER
        return self.x.time(side, d.line) - self.t0

    def read(self, d):
        if d.receive is None:
            return None
        if self.chain is not None:
            # A held datagram's send is where it left the link, which the
            # chain does not order.
            return max(self.chain[("read", id(d))] - self.t0, self.sent(d))
        side = SERVER if d.side == CLIENT else CLIENT
        return self.x.time(side, d.receive.first) - self.t0

    def line_time(self, line):
        t = self.x.time(CLIENT, line)
        if self.chain is not None and self.client_at:
            # Between the chain's client rows around it.
            k = bisect.bisect_right(self.client_at, (line, float("inf")))
            if k > 0:
                t = max(t, self.client_at[k - 1][1])
            if k < len(self.client_at):
                t = min(t, self.client_at[k][1])
        return t - self.t0

    def y(self, t):
        return TOP + self.offset(t) - self.offset(self.window[0])

    def visible(self, t1, t2):
        """Whether something from t1 to t2 shows in the window."""
        return t2 >= self.window[0] and t1 <= self.window[1]

    def height(self):
        return self.y(self.window[1]) + BOTTOM


def data_window(exchange):
    """The seconds from just before the first data message to the end (the
    whole run when nothing was sent)."""
    tl = Timeline(exchange)
    data = [tl.sent(d) for d in exchange.datagrams if d.kind == "DATA"]
    if not data:
        return None
    start = max(min(data) - STRETCH_PX / tl.px_per_s, 0.0)
    return start, max(tl.window[1], start + 1e-6)


def svg(exchange, title, window=None):
    """The timed chart as an SVG document; each datagram's arc is a group
    with the id "arc-K" (K its place in exchange.datagrams), for the page."""
    tl = Timeline(exchange, window)
    # A resender with nothing in the window drawn gets no lifeline.
    resender = exchange.resender and (window is None or any(
        d.side == RESENDER and tl.visible(tl.sent(d), tl.last(d))
        for d in exchange.datagrams))
    width = (X[RESENDER] if resender else X[SERVER]) + 330
    height = tl.height()
    out = [f"<svg xmlns='http://www.w3.org/2000/svg' width='{width:.0f}' "
           f"height='{height:.0f}' viewBox='0 0 {width:.0f} {height:.0f}' "
           f"{FONT} font-size='12'>",
           f"<rect width='100%' height='100%' fill='white'/>",
           f"<text x='{width / 2:.0f}' y='20' text-anchor='middle' "
           f"font-size='14'>{esc(title)}</text>",
           "<defs><marker id='head' markerWidth='10' markerHeight='8' "
           "refX='9' refY='4' orient='auto' markerUnits='userSpaceOnUse'>"
           "<path d='M0,0 L10,4 L0,8 z'/>"
           "</marker><clipPath id='win'><rect x='0' "
           f"y='{TOP - 28}' width='{width}' "
           f"height='{height - TOP - BOTTOM + 40:.0f}'/></clipPath></defs>"]
    names = {CLIENT: "client", SERVER: "server: reception thread",
             RESENDER: "server: SYN-ACK resender"}
    sides = [CLIENT, SERVER] + ([RESENDER] if resender else [])
    for side in sides:
        out.append(f"<text x='{X[side]}' y='46' text-anchor='middle' "
                   f"font-weight='bold'>{esc(names[side])}</text>")
        out.append(f"<line x1='{X[side]}' y1='{TOP - 10}' x2='{X[side]}' "
                   f"y2='{height - 20:.0f}' stroke='#444'/>")
    out += axis(tl, height)
    out.append("<g clip-path='url(#win)'>")
    note_x = X[sides[-1]] + 20
    out += timers(exchange, tl)
    # Levels 5 and 6: a lost arc runs beside the arcs sent next to it, at
    # the slope of the nearest one its sender sent that was read.
    slopes = {}
    if tl.knots is not None:
        for d in exchange.datagrams:
            if not d.lost and d.receive is not None and d.delay_ms is None:
                slopes.setdefault(d.side == CLIENT, []).append(
                    (tl.y(tl.sent(d)), tl.y(tl.read(d)) - tl.y(tl.sent(d))))
    for k, d in enumerate(exchange.datagrams):
        t1 = tl.held(d) if d.delay_ms is not None else tl.sent(d)
        if tl.visible(t1, tl.last(d)):
            near = slopes.get(d.side == CLIENT)
            drop = None
            if d.lost and near:
                y = tl.y(tl.sent(d))
                drop = min(near, key=lambda n: abs(n[0] - y))[1]
            out += arc(k, d, tl, note_x, drop)
    out.append("</g></svg>")
    return "\n".join(out) + "\n"


def axis(tl, height):
    step = nice_step(PAUSE_PX / tl.px_per_s)
    out = [f"<line x1='60' y1='{TOP}' x2='60' y2='{height - BOTTOM:.0f}' "
           f"stroke='#999'/>"]
    k = int(tl.window[0] // step)
    while k * step <= tl.window[1] + step * 1e-6:
        t = k * step
        k += 1
        if t >= tl.window[0] - step * 1e-6:
            y = tl.y(t)
            out.append(f"<line x1='55' y1='{y:.1f}' x2='{X[CLIENT] - 40}' "
                       f"y2='{y:.1f}' stroke='#ddd'/>")
            out.append(f"<text x='50' y='{y + 4:.1f}' text-anchor='end' "
                       f"fill='#555'>{tick_text(t, step)}</text>")
    for a, b in getattr(tl, "stretched", []):
        if not tl.visible(a, b):
            continue
        y1, y2 = tl.y(a), tl.y(b)
        out.append(f"<line class='stretched' x1='60' y1='{y1:.1f}' x2='60' "
                   f"y2='{y2:.1f}' stroke='#bbb' stroke-width='6'/>")
        spent = duration(b - a) if b - a >= 1e-6 else "< 1 µs"
        out.append(f"<text x='66' y='{(y1 + y2) / 2 + 4:.1f}' fill='#777' "
                   f"font-size='10'>{esc(spent)}</text>")
        out.append(f"<text x='66' y='{(y1 + y2) / 2 + 16:.1f}' fill='#777' "
                   f"font-size='10'>drawn larger</text>")
    return out


def timers(exchange, tl):
    """The client's pauses (wide bars) and waits (narrow), with lengths."""
    out = []
    x = X[CLIENT]
    for timer in exchange.timers:
        t1, t2 = tl.line_time(timer.start), tl.line_time(timer.end)
        if not tl.visible(t1, t2):
            continue
        y1, y2 = tl.y(t1), tl.y(t2)
        h = max(y2 - y1, 2)
        if timer.kind == "rto":
            out += rto_timer(timer, y1, y2, h, exchange)
            continue
        if timer.kind == "pause":
            out.append(f"<rect class='pause' x='{x - 7}' y='{y1:.1f}' "
                       f"width='14' height='{h:.1f}' fill='#9ecae1' "
                       f"stroke='#3182bd'/>")
            out.append(f"<text x='{x - 12}' y='{(y1 + y2) / 2 + 4:.1f}' "
                       f"text-anchor='end' fill='#3182bd'>pause "
                       f"{duration(t2 - t1)}</text>")
        else:
            out.append(f"<rect class='wait' x='{x - 4}' y='{y1:.1f}' "
                       f"width='8' height='{h:.1f}' fill='#fdae6b' "
                       f"stroke='#e6550d'/>")
            if timer.empty:
                out.append(f"<text class='timeout' x='{x - 12}' "
                           f"y='{y2 + 12:.1f}' text-anchor='end' "
                           f"fill='#e6550d'>wait {duration(t2 - t1)}: "
                           f"time-out</text>")
                out.append(f"<path d='M{x - 9},{y2:.1f} h18' "
                           f"stroke='#e6550d' stroke-width='3'/>")
    return out


def rto_timer(timer, y1, y2, h, exchange):
    """Levels 5 and 6: a retransmission timer, from the send that started it
    to the ACK that stopped it or to its time-out; Go-Back-N's one timer in
    one lane, Selective Repeat's one lane per place in the window."""
    states = getattr(exchange, "window_states", None) or []
    size = states[-1][4] if states else 4
    lane = 0 if timer.seq is None else timer.seq % max(size, 1)
    x = X[CLIENT] - 12 - 9 * lane
    out = [f"<rect class='rto' x='{x - 3}' y='{y1:.1f}' width='6' "
           f"height='{h:.1f}' fill='#fdae6b' stroke='#e6550d'/>"]
    if timer.empty:
        name = "timer" if timer.seq is None else f"timer of {timer.seq}"
        out.append(f"<path class='timeout' d='M{x - 7},{y2:.1f} h14' "
                   f"stroke='#e6550d' stroke-width='3'/>")
        out.append(f"<text class='timeout' x='{X[CLIENT] - 48}' "
                   f"y='{y2 - 2:.1f}' text-anchor='end' fill='#e6550d'>"
                   f"{name}:<tspan x='{X[CLIENT] - 48}' dy='13'>time-out"
                   f"</tspan></text>")
    return out


def arc(k, d, tl, note_x, drop=None):
    x1 = X[d.side]
    receiver = SERVER if d.side == CLIENT else CLIENT
    x2 = X[receiver]
    t1 = tl.sent(d)
    y1 = tl.y(t1)
    label = d.label()
    colour = COLOURS["ok"]
    out = [f"<g id='arc-{k}' class='arc'>"]
    if d.delay_ms is not None:
        colour = COLOURS["late"]
        yh = tl.y(tl.held(d))
        out.append(f"<line x1='{x1}' y1='{yh:.1f}' x2='{x1}' y2='{y1:.1f}' "
                   f"stroke='{colour}' stroke-width='4' "
                   f"stroke-dasharray='4 3'/>")
        label += f" (held {d.delay_ms} ms by the link)"
    if d.lost:
        colour = COLOURS["lost"]
        xm = x1 + (x2 - x1) * 0.55
        # Levels 5 and 6: sloped as the arcs it goes among.
        ym = y1 + (14 if tl.knots is None else
                   STRETCH_PX if drop is None else max(drop * 0.55, 6))
        out.append(f"<line class='hit' x1='{x1}' y1='{y1:.1f}' x2='{xm:.1f}' "
                   f"y2='{ym:.1f}' stroke='{colour}' stroke-width='1.5'/>")
        out.append(f"<path d='M{xm - 6:.1f},{ym - 6:.1f} l12,12 m0,-12 "
                   f"l-12,12' stroke='{colour}' stroke-width='2'/>")
        lx, ly = (x1 + xm) / 2, ym + 18  # below: clear of a level arc
        label += " lost"
        if tl.knots is not None:
            x2, y2 = xm, ym
    else:
        t2 = tl.read(d)
        if d.unheard or t2 is None:
            colour = COLOURS["unheard"]
            x2 = x1 + (x2 - x1) * 0.5
            t2 = t1
            label += (" (no server listening yet)" if d.unheard else
                      " (never read)")
        y2 = tl.y(t2)
        if t2 - t1 > tl.pause / 10:
            # Loopback carries a datagram in well under a millisecond: the
            # slope is the time it waited in the socket for its reader.
            label += f" (waited {duration(t2 - t1)} in the socket)"
        out.append(f"<line class='hit' x1='{x1}' y1='{y1:.1f}' x2='{x2:.1f}' "
                   f"y2='{y2:.1f}' stroke='{colour}' stroke-width='1.5' "
                   f"marker-end='url(#head)'/>")
        if d.receive is not None and d.side == CLIENT:
            out.append(note(d, tl.y(t2), note_x))
        lx, ly = (x1 + x2) / 2, (y1 + y2) / 2 - 4
    if tl.knots is not None and abs(y2 - y1) > 4:
        # Levels 5 and 6: arcs cross, so each label lies along its own,
        # nearer its sender, where arcs sent one after another run side by
        # side (a lost arc is short: its middle).
        angle = math.degrees(math.atan2(y2 - y1, x2 - x1))
        if angle > 90 or angle < -90:
            angle -= 180
        at = 0.5 if d.lost else 0.4
        cx, cy = x1 + (x2 - x1) * at, y1 + (y2 - y1) * at
        out.append(f"<text x='{cx:.1f}' y='{cy - 4:.1f}' "
                   f"text-anchor='middle' fill='{colour}' "
                   f"transform='rotate({angle:.1f} {cx:.1f} {cy:.1f})'>"
                   f"{esc(label)}</text>")
        out.append("</g>")
        return out
    out.append(f"<text x='{lx:.1f}' y='{ly:.1f}' text-anchor='middle' "
               f"fill='{colour}'>{esc(label)}</text>")
    out.append("</g>")
    return out


NOTES = {
    "repeat": "repeat: acknowledged again, not delivered",
    "repeated SYN": "repeated SYN",
    "repeated SYN answered": "repeated SYN: answered",
    "handshake ACK": "ESTABLISHED",
    "unexpected": "unexpected PDU, ignored",
    "SYN": "SYN_RECEIVED",
    "kept": "ahead: kept, acknowledged",
    "thrown away": "ahead: thrown away",
    "beyond the window": "beyond the window: ignored",
}


def note(d, y, x):
    """What the server made of a client's datagram, right of its lifelines."""
    r = d.receive
    more = []
    if r.what == "delivered":
        text = f'delivered: "{shown(r.text)}"'
        # Level 6: the kept messages that follow it, a line each.
        released = getattr(r, "released", [])
        texts = getattr(r, "released_texts", [""] * len(released))
        more = [f'then kept {n}: "{shown(t)}"' for n, t in
                zip(released, texts)]
    else:
        text = NOTES.get(r.what, r.what)
        if r.expected is not None:
            text += f" ({r.expected} expected)"
    lines = "".join(f"<tspan x='{x}' dy='14'>{esc(m)}</tspan>" for m in more)
    return (f"<text class='note' x='{x}' y='{y + 4:.1f}' fill='#006d2c'>"
            f"{esc(text)}{lines}</text>")


def write(svg_text, base):
    """Writes BASE.svg and, with rsvg-convert, BASE.png; returns the paths
    written."""
    paths = [base + ".svg"]
    with open(paths[0], "w", encoding="utf-8") as f:
        f.write(svg_text)
    convert = shutil.which("rsvg-convert")
    if convert is not None:
        subprocess.run([convert, "-f", "png", "-o", base + ".png", paths[0]],
                       check=True)
        paths.append(base + ".png")
    return paths
