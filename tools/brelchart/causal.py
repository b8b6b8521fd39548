"""The causal chart: the rows of an Exchange as text (what the tests
compare) and in mscgen's language, drawn to SVG and PNG by mscgen. Its
vertical axis is the order of events, not time. Called from the tool's one
thread.
"""

import shutil
import subprocess

from .events import CLIENT, RESENDER, SERVER, shown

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
    """A text inside an mscgen string: mscgen undoes only \\" and reads
    \\n as a line break, so a quote is escaped, a backslash kept as it is
    and a backslash before an n kept apart from it by a word joiner."""
    text = text.replace("\\n", "\\\u2060n").replace('"', '\\"')
    # A backslash just before the closing quote would escape it.
    return text + " " if text.endswith("\\") else text


NOTE_COLUMN = "n"     # an unlabelled column right of the server's notes
NOWHERE_COLUMN = "u"  # where copies sent before the server listened end


# Helvetica 12 as mscgen draws it: the mean width of a character and of a
# space, in pixels; mscgen's width per unit of hscale; where the cross of a
# lost arc stands on its way (a share of the space between lifelines).
CHAR_PX, SPACE_PX, WIDTH_PX, CROSS_AT = 6.5, 3.3, 600, 0.75


def arc_label(d, skip, gap):
    """An arc's label in mscgen: the datagram on the first line, what
    became of it on the second, so that no label is wider than the gap
    between two lifelines (gap pixels). A lost arc's label is padded on
    the right so that its text ends before the cross; a long one is put on
    more lines until it does."""
    head = (f'DATA seq {d.seq} "{shown(d.text)}"' if d.kind == "DATA"
            else d.label().split(" (")[0])
    rest = arc_text(d, skip)[len(head):].strip()
    parts = [head] + ([rest] if rest else [])
    if d.lost:
        if d.kind == "DATA" and len(head) * CHAR_PX > gap * 0.6:
            parts[:1] = [f"DATA seq {d.seq}", f'"{shown(d.text)}"']
        width = max(len(part) for part in parts) * CHAR_PX
        # The text's right end before the cross, its left end after the
        # sender's lifeline.
        need = width / 2 - (CROSS_AT - 0.5) * gap + 2 * CHAR_PX
        room = gap / 2 - width / 2
        pad = round(max(0, min(need, room)) * 2 / SPACE_PX)
        parts = [part + " " * pad for part in parts]
    return "\\n".join(msc_quote(part) for part in parts)


def msc_source(resender, rows, title):
    """The chart in mscgen's language. A note of the server goes into a
    column of its own, on the row of the arc it follows."""
    # Wide enough for a message's label between client and server, and for
    # a note on one line.
    scale = "1.9" if resender else "1.3"
    out = ["# Drawn by tools/brel_chart.py from a client and a server trace.",
           "msc {", f'  hscale="{scale}", wordwraparcs="true";', ""]
    entities = [f'{CLIENT} [label="client"]']
    if any(row[0] == "arc" and row[1].unheard for row in rows):
        entities.append(f'{NOWHERE_COLUMN} [label="", linecolour="white"]')
    entities.append(f'{SERVER} [label="server: reception thread"]')
    if resender:
        entities.append(f'{RESENDER} [label="server: SYN-ACK resender"]')
    entities.append(f'{NOTE_COLUMN} [label="", linecolour="white"]')
    out.append("  " + ", ".join(entities) + ";")
    # The client's and the server's lifelines are next to each other.
    gap = WIDTH_PX * float(scale) / len(entities) * (len(entities) - (
        3 if resender else 2))
    out.append(f'  --- [label="{msc_quote(title)}"];')
    lines = []     # each a list of items drawn on one row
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
            # The datagram reached the receiver's socket when it was sent
            # (the loopback does not hold it) and waited there: its arc is
            # level where it was sent, and this row says when it was read.
            # A sloped arc would cross the arcs sent meanwhile.
            d = row[1]
            side = receiver_of(d)
            column = NOTE_COLUMN if side == SERVER else side
            lines.append([f'{column} note {column} [label="reads '
                          f'{msc_quote(d.label())}", textcolour="grey"]'])
            joinable = False
        else:
            lines.append([arc_item(row[1], row[2], gap)])
            joinable = True
    out.extend("  " + ", ".join(items) + ";" for items in lines)
    out.append("}")
    return "\n".join(out) + "\n"


def arc_item(d, skip, gap):
    arrow = "-x" if d.lost else "->"
    attrs = [f'label="{arc_label(d, skip, gap)}"']
    if d.lost:
        attrs.append('linecolour="red", textcolour="red"')
    elif d.unheard or skip is None:
        attrs.append('linecolour="grey", textcolour="grey"')
    elif d.reason == "gap":
        attrs.append('linecolour="blue", textcolour="blue"')
    to = NOWHERE_COLUMN if d.unheard else receiver_of(d)
    return f"{d.side}{arrow}{to} [{', '.join(attrs)}]"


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


