"""The causal chart: the rows of an Exchange as text (what the tests
compare) and in mscgen's language, drawn to SVG and PNG by mscgen. Its
vertical axis is the order of events, not time. Called from the tool's one
thread.
"""

import shutil
import subprocess

from .events import CLIENT, RESENDER, SERVER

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


