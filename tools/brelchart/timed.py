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
import re
import shutil
import subprocess

from . import burst
from .events import CLIENT, RECEIVER_NOTES, RESENDER, SERVER, shown
from .layout import ASCENT, Layout, Text

PAUSE_PX = 110         # the height of one pause of the sender
STRETCH_PX = 20        # levels 5 and 6: two moments at least this apart
TOP, BOTTOM = 84, 40   # room for the heading and below the last event
X = {CLIENT: 190, SERVER: 560, RESENDER: 760}
FONT = "font-family='DejaVu Sans, sans-serif'"
COLOURS = {"lost": "#c00000", "unheard": "#888888", "late": "#b05a00",
           "ok": "#000000", "gap": "#1f5fbf"}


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
        # From the first datagram handed to a link (a held one is drawn
        # from where the link took it).
        self.t0 = 0.0
        self.t0 = min((self.held(d) if d.delay_ms is not None else
                       self.sent(d) for d in datagrams),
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

    def first_drawn(self):
        """When the first datagram drawn was handed to its link: the time
        axis counts from there."""
        return min((t for t in (self.held(d) if d.delay_ms is not None else
                                self.sent(d) for d in self.x.datagrams)
                    if t >= self.window[0] - 1e-9), default=self.window[0])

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


def drawn(exchange, window=None):
    """The datagrams whose arcs the chart of that window draws."""
    tl = Timeline(exchange, window)
    return [d for d in exchange.datagrams if tl.visible(
        tl.held(d) if d.delay_ms is not None else tl.sent(d), tl.last(d))]


def svg(exchange, title, window=None):
    """The timed chart as an SVG document; each datagram's arc is a group
    with the id "arc-K" (K its place in exchange.datagrams), for the page.
    Every text is placed clear of the others and of every arc's line (see
    layout): the fixed ones first (heading, names, ticks), then the
    client's timers, the receivers' notes and last the arcs' labels, each
    along its own arc."""
    tl = Timeline(exchange, window)
    # A resender with nothing in the window drawn gets no lifeline.
    resender = exchange.resender and (window is None or any(
        d.side == RESENDER and tl.visible(tl.sent(d), tl.last(d))
        for d in exchange.datagrams))
    width = (X[RESENDER] if resender else X[SERVER]) + 330
    height = tl.height()
    lay = Layout()
    out = [f"<svg xmlns='http://www.w3.org/2000/svg' width='{width:.0f}' "
           f"height='{height:.0f}' viewBox='0 0 {width:.0f} {height:.0f}' "
           f"{FONT} font-size='12'>",
           f"<rect width='100%' height='100%' fill='white'/>",
           lay.keep(Text(width / 2, 20, [title], size=14,
                         anchor="middle")).svg(esc),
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
        out.append(lay.keep(Text(X[side], 46, [names[side]],
                                 anchor="middle", bold=True)).svg(esc))
        out.append(f"<line x1='{X[side]}' y1='{TOP - 10}' x2='{X[side]}' "
                   f"y2='{height - 20:.0f}' stroke='#444'/>")
        lay.add_line((X[side], TOP - 10), (X[side], height - 20))
    out += axis(tl, height, lay)
    out.append("<g clip-path='url(#win)'>")
    note_x = X[sides[-1]] + 20
    # Levels 5 and 6: a lost arc runs beside the arcs sent next to it, at
    # the slope of the nearest one its sender sent that was read.
    slopes = {}
    if tl.knots is not None:
        for d in exchange.datagrams:
            if not d.lost and d.receive is not None and d.delay_ms is None:
                slopes.setdefault(d.side == CLIENT, []).append(
                    (tl.y(tl.sent(d)), tl.y(tl.read(d)) - tl.y(tl.sent(d))))
    arcs = []
    for k, d in enumerate(exchange.datagrams):
        t1 = tl.held(d) if d.delay_ms is not None else tl.sent(d)
        if tl.visible(t1, tl.last(d)):
            near = slopes.get(d.side == CLIENT)
            drop = None
            if d.lost and near:
                y = tl.y(tl.sent(d))
                drop = min(near, key=lambda n: abs(n[0] - y))[1]
            arcs.append(arc(k, d, tl, drop))
    # Every arc's line is known before any text is placed.
    for a in arcs:
        for line in a["lines"]:
            lay.add_line(*line)
        for mark in a["marks"]:
            lay.add_box(mark)
    out += timers(exchange, tl, lay)
    notes = {id(a["d"]): lay.place(note_candidates(a["d"], a["note_y"],
                                                   note_x))
             for a in arcs if a["note_y"] is not None}
    for a in arcs:
        label = lay.place(label_candidates(a["parts"], a["colour"],
                                           a["along"], a["d"].lost))
        out += a["elements"]
        if id(a["d"]) in notes:
            out.append(notes[id(a["d"])].svg(esc))
        out.append(label.svg(esc))
        out.append("</g>")
    out.append("</g></svg>")
    return "\n".join(out) + "\n"


def ticks(tl):
    """The time axis's step and ticks, counted from the first moment drawn:
    the step of about one pause, smaller until three ticks at least fit
    in the window, none nearer the one above it than a text's height (the
    bursts drawn larger at levels 5 and 6 space them unevenly)."""
    start, end = tl.first_drawn(), tl.window[1]
    step = nice_step(PAUSE_PX / tl.px_per_s)
    for _ in range(60):
        kept, k = [], 0
        while start + k * step <= end + step * 1e-6:
            y = tl.y(start + k * step)
            if not kept or y - tl.y(start + kept[-1]) >= 18:
                kept.append(k * step)
            k += 1
        if len(kept) >= 3 or step < 1e-6:
            break
        step = smaller_step(step)
    return step, kept


def smaller_step(step):
    """The nice step below this one: 5 -> 2 -> 1 -> 0.5 ..."""
    mantissa = step / 10 ** math.floor(math.log10(step) + 1e-9)
    return step * (0.4 if mantissa > 4 else 0.5)


def axis(tl, height, lay):
    step, times = ticks(tl)
    out = [f"<line x1='60' y1='{TOP}' x2='60' y2='{height - BOTTOM:.0f}' "
           f"stroke='#999'/>"]
    lay.add_line((60, TOP), (60, height - BOTTOM))
    for t in times:
        y = tl.y(tl.first_drawn() + t)
        out.append(f"<line x1='55' y1='{y:.1f}' x2='{X[CLIENT] - 40}' "
                   f"y2='{y:.1f}' stroke='#ddd'/>")
        # The timers' texts keep off the grid too.
        lay.add_line((66, y), (X[CLIENT] - 40, y))
        out.append(lay.keep(Text(50, y + 4, [tick_text(t, step)],
                                 anchor="end",
                                 attrs=" class='tick' fill='#555'")).svg(esc))
    for a, b in getattr(tl, "stretched", []):
        if not tl.visible(a, b):
            continue
        y1, y2 = tl.y(a), tl.y(b)
        out.append(f"<line class='stretched' x1='60' y1='{y1:.1f}' x2='60' "
                   f"y2='{y2:.1f}' stroke='#bbb' stroke-width='6'/>")
        spent = duration(b - a) if b - a >= 1e-6 else "< 1 µs"
        mid = (y1 + y2) / 2 + 4
        out.append(lay.place(
            Text(66, mid + dy, [spent, "drawn larger"], size=10, line_dy=12,
                 attrs=" fill='#777'") for dy in shifts()).svg(esc))
    return out


def shifts(step=7, count=12):
    """Offsets to try, nearest first: 0, step, -step, 2 step, ..."""
    yield 0
    for k in range(1, count + 1):
        yield k * step
        yield -k * step


def timers(exchange, tl, lay):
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
            out += rto_timer(timer, y1, y2, h, exchange, lay)
            continue
        if timer.kind == "pause":
            out.append(f"<rect class='pause' x='{x - 7}' y='{y1:.1f}' "
                       f"width='14' height='{h:.1f}' fill='#9ecae1' "
                       f"stroke='#3182bd'/>")
            mid = (y1 + y2) / 2 + 4
            out.append(lay.place(
                Text(x - 12, mid + dy, [f"pause {duration(t2 - t1)}"],
                     anchor="end", attrs=" fill='#3182bd'")
                for dy in shifts(step=5, count=int(h / 10))).svg(esc))
        else:
            out.append(f"<rect class='wait' x='{x - 4}' y='{y1:.1f}' "
                       f"width='8' height='{h:.1f}' fill='#fdae6b' "
                       f"stroke='#e6550d'/>")
            if timer.empty:
                said = f"wait {duration(t2 - t1)}:"
                out.append(lay.place(
                    Text(x - 12, y2 + 12 + dy, lines, anchor="end",
                         attrs=" class='timeout' fill='#e6550d'")
                    for lines in ([said + " time-out"], [said, "time-out"])
                    for dy in shifts()).svg(esc))
                out.append(f"<path d='M{x - 9},{y2:.1f} h18' "
                           f"stroke='#e6550d' stroke-width='3'/>")
    out += rto_changes(exchange, tl, lay)
    return out


def rto_changes(exchange, tl, lay):
    """Level 6: each change of the retransmission time-out, a tick left of
    the timers' lanes with its new value and why (a round trip measured, or
    a doubling at a time-out)."""
    out = []
    x = X[CLIENT] - 44
    for line, us, why in getattr(exchange, "rto_changes", None) or []:
        t = tl.line_time(line)
        if not tl.visible(t, t):
            continue
        y = tl.y(t)
        words = f"RTO {duration(us / 1e6)}" + (" x2" if why == "back-off"
                                               else "")
        out.append(f"<path class='rto-change' d='M{x - 4},{y:.1f} h8' "
                   f"stroke='#756bb1' stroke-width='2'/>")
        out.append(lay.place(
            Text(x - 8, y + 4 + dy, [words], anchor="end",
                 attrs=" class='rto-change' fill='#756bb1'")
            for dy in shifts()).svg(esc))
    return out


def rto_timer(timer, y1, y2, h, exchange, lay):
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
        out.append(lay.place(
            Text(X[CLIENT] - 48, y2 - 2 + dy, [f"{name}:", "time-out"],
                 anchor="end", line_dy=13,
                 attrs=" class='timeout' fill='#e6550d'")
            for dy in shifts()).svg(esc))
    return out


def arc(k, d, tl, drop=None):
    """One datagram's arc: its drawing but the label and the note, the
    lines no text may lie on, the line its label goes along, the label's
    parts and where the receiver's note goes."""
    x1 = X[d.side]
    receiver = SERVER if d.side == CLIENT else CLIENT
    x2 = X[receiver]
    t1 = tl.sent(d)
    y1 = tl.y(t1)
    parts = [d.label()]
    # The copy's number and the link's duplicate are remarks too: where
    # arcs crowd they take a line of their own.
    while True:
        m = REMARK.search(parts[0])
        if m is None:
            break
        parts[0:1] = [parts[0][:m.start()], m.group(1)]
    # Level 6: a copy sent at a gap, apart from one sent at a time-out.
    colour = COLOURS["gap" if d.reason == "gap" else "ok"]
    out = [f"<g id='arc-{k}' class='arc'>"]
    lines, marks, note_y = [], [], None
    if d.delay_ms is not None:
        colour = COLOURS["late"]
        yh = tl.y(tl.held(d))
        out.append(f"<line x1='{x1}' y1='{yh:.1f}' x2='{x1}' y2='{y1:.1f}' "
                   f"stroke='{colour}' stroke-width='4' "
                   f"stroke-dasharray='4 3'/>")
        lines.append([(x1, yh), (x1, y1)])
        parts.append(f"(held {d.delay_ms} ms by the link)")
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
        parts[-1] += " lost"
        x2, y2 = xm, ym
        marks.append([(xm - 7, ym - 7), (xm + 7, ym - 7), (xm + 7, ym + 7),
                      (xm - 7, ym + 7)])
    else:
        t2 = tl.read(d)
        if d.unheard or t2 is None:
            colour = COLOURS["unheard"]
            x2 = x1 + (x2 - x1) * 0.5
            t2 = t1
            parts.append("(no server listening yet)" if d.unheard else
                         "(never read)")
        y2 = tl.y(t2)
        if t2 - t1 > tl.pause / 10:
            # Loopback carries a datagram in well under a millisecond: the
            # slope is the time it waited in the socket for its reader.
            parts.append(f"(waited {duration(t2 - t1)} in the socket)")
        out.append(f"<line class='hit' x1='{x1}' y1='{y1:.1f}' x2='{x2:.1f}' "
                   f"y2='{y2:.1f}' stroke='{colour}' stroke-width='1.5' "
                   f"marker-end='url(#head)'/>")
        if d.receive is not None and d.side == CLIENT:
            note_y = tl.y(t2)
    lines.append([(x1, y1), (x2, y2)])
    return {"d": d, "elements": out, "lines": lines, "marks": marks,
            "along": (x1, y1, x2, y2), "parts": parts, "colour": colour,
            "note_y": note_y}


# Where along its arc a label's middle may go, nearest the middle first;
# a lost arc's label may also go on past its cross, where the datagram
# would have gone.
ALONG = [0.5] + [0.5 + s * k / 40 for k in range(1, 18) for s in (-1, 1)]
PAST_CROSS = [1 + k / 20 for k in range(2, 14)]
REMARK = re.compile(r" (\((?:copy \d+|at a gap|duplicated by the link|"
                    r"delay queue full)\))$")


def label_candidates(parts, colour, along, lost):
    """An arc's label along its arc, above it or below, nearest the middle
    first (a lost arc's from the middle of its short line), on one line,
    else its remarks on a line of their own, else each on its own."""
    x1, y1, x2, y2 = along
    dx, dy = x2 - x1, y2 - y1
    angle = 0.0 if abs(dy) <= 4 else math.degrees(math.atan2(dy, dx))
    if angle > 90:
        angle -= 180
    elif angle < -90:
        angle += 180
    a = math.radians(angle)
    # The text's own downward direction, turned with it.
    nx, ny = -math.sin(a), math.cos(a)
    splits = [[" ".join(parts)]]
    if len(parts) > 2:
        splits.append([parts[0], " ".join(parts[1:])])
    if len(parts) > 1:
        splits.append(parts)
    attrs = f" fill='{colour}'"
    # Where arcs crowd, a smaller text, and last a text set a little off
    # its arc (still along it).
    for size, gaps in ((12, (6,)), (10, (6,)), (10, (10, 14, 18))):
        step = size + 1
        for lines in splits:
            # The middle along the arc, or the text's start by the arc's
            # left end, or its end by the right one.
            places = [(t, "middle") for t in ALONG + (
                PAST_CROSS if lost else [])]
            left = 0.0 if dx > 0 else 1.0
            places += [(abs(left - k / 50), "start") for k in (1, 3, 6)]
            places += [(abs(1 - left - k / 50), "end") for k in (1, 3, 6)]
            for t, anchor, gap in ((t, a, gap) for gap in gaps
                                   for t, a in places):
                px, py = x1 + dx * t, y1 + dy * t
                for off in (-gap - (len(lines) - 1) * step,
                            gap + size * ASCENT):
                    yield Text(px + nx * off, py + ny * off, lines,
                               size=size, anchor=anchor, angle=angle,
                               line_dy=step, attrs=attrs)
    # Where no place is free, the label without its remarks (the page
    # still says them), and last its message's text on a line of its own.
    if len(parts) > 1:
        short = parts[0] + (" lost" if lost else "")
        yield from label_candidates([short], colour, along, lost)
    elif ' "' in parts[0]:
        head, text = parts[0].split(' "', 1)
        yield from label_candidates([head, '"' + text], colour, along,
                                    lost)


NOTES = {what: notes[1] for what, notes in RECEIVER_NOTES.items()}


def note_candidates(d, y, x):
    """What the server made of a client's datagram, right of its lifelines,
    at its read or as near below it as is free."""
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
    for k in range(40):
        yield Text(x, y + 4 + 7 * k, [text] + more,
                   attrs=" class='note' fill='#006d2c'")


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
