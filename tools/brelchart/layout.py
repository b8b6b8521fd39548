"""Where the timed chart's texts go, so that none lies on another or on an
arc's line: each text's box is measured from the advance widths of the
font the chart names (DejaVu Sans, which Debian's fonts-dejavu-core
installs), and each text takes the first of its candidate places whose box
meets no text placed before it and no arc's line. Called by timed.py from
the tool's one thread.
"""

import math

# Advance widths of DejaVu Sans (Book and Bold) in 1/2048 em, read from the
# fonts' hmtx tables, for the characters of CHARS; the font's ascent and
# descent (hhea) give a text's height as a browser's getBBox measures it.
CHARS = (" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
         "[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\u00e9\u00e8\u00e0\u00e7"
         "\u00f9\u00b5\u00d7\u2013\u2019\u2026")
REGULAR = (
    651, 821, 942, 1716, 1303, 1946, 1597, 563, 799, 799, 1024, 1716, 651, 739,
    651, 690, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 690,
    690, 1716, 1716, 1716, 1087, 2048, 1401, 1405, 1430, 1577, 1294, 1178,
    1587, 1540, 604, 604, 1343, 1141, 1767, 1532, 1612, 1235, 1612, 1423, 1300,
    1251, 1499, 1401, 2025, 1403, 1251, 1403, 799, 690, 799, 1716, 1024, 1024,
    1255, 1300, 1126, 1300, 1260, 721, 1300, 1298, 569, 569, 1186, 569, 1995,
    1298, 1253, 1300, 1300, 842, 1067, 803, 1298, 1212, 1675, 1212, 1212, 1075,
    1303, 690, 1303, 1716, 1260, 1260, 1255, 1126, 1298, 1303, 1716, 1024, 651,
    2048,
)

BOLD = (
    713, 934, 1067, 1716, 1425, 2052, 1786, 627, 936, 936, 1071, 1716, 778,
    850, 778, 748, 1425, 1425, 1425, 1425, 1425, 1425, 1425, 1425, 1425, 1425,
    819, 819, 1716, 1716, 1716, 1188, 2048, 1585, 1561, 1503, 1700, 1399, 1399,
    1681, 1714, 762, 762, 1587, 1305, 2038, 1714, 1741, 1501, 1741, 1577, 1475,
    1397, 1663, 1585, 2259, 1579, 1483, 1485, 936, 748, 936, 1716, 1024, 1024,
    1382, 1466, 1214, 1466, 1389, 891, 1466, 1458, 702, 702, 1362, 702, 2134,
    1458, 1407, 1466, 1466, 1010, 1219, 979, 1458, 1335, 1892, 1321, 1335,
    1192, 1458, 748, 1458, 1716, 1389, 1389, 1382, 1214, 1458, 1507, 1716,
    1024, 778, 2048,
)
ASCENT, DESCENT = 1901 / 2048, 483 / 2048
WIDE = 2048  # a character not in CHARS is counted one em wide
PAD = 1.5    # px kept clear around every text


def width(text, size, bold=False):
    table = BOLD if bold else REGULAR
    units = sum(table[CHARS.index(ch)] if ch in CHARS else WIDE
                for ch in text)
    return units * size / 2048


class Text:
    """One text element: its lines (the first at baseline y, each next
    line_dy lower), anchored at x, turned by angle degrees about (x, y)."""

    def __init__(self, x, y, lines, size=12, anchor="start", bold=False,
                 angle=0.0, line_dy=14, attrs=""):
        self.x, self.y, self.lines = x, y, lines
        self.size, self.anchor, self.bold = size, anchor, bold
        self.angle, self.line_dy, self.attrs = angle, line_dy, attrs

    def quad(self):
        """The text's box, turned with it: four corners."""
        w = max(width(t, self.size, self.bold) for t in self.shown())
        x0 = {"start": 0, "middle": -w / 2, "end": -w}[self.anchor]
        top = -ASCENT * self.size - PAD
        bottom = (len(self.lines) - 1) * self.line_dy + DESCENT * self.size
        corners = [(x0 - PAD, top), (x0 + w + PAD, top),
                   (x0 + w + PAD, bottom + PAD), (x0 - PAD, bottom + PAD)]
        a = math.radians(self.angle)
        c, s = math.cos(a), math.sin(a)
        return [(self.x + dx * c - dy * s, self.y + dx * s + dy * c)
                for dx, dy in corners]

    def shown(self):
        """The lines as written: each line after the first begins with a
        space, so that the text's content reads as one line does (a page
        or a test reading it finds the words apart)."""
        return self.lines[:1] + [" " + t for t in self.lines[1:]]

    def svg(self, esc):
        first, *rest = self.shown()
        turn = (f" transform='rotate({self.angle:.1f} {self.x:.1f} "
                f"{self.y:.1f})'" if self.angle else "")
        more = "".join(f"<tspan x='{self.x:.1f}' dy='{self.line_dy}'>"
                       f"{esc(t)}</tspan>" for t in rest)
        anchor = "" if self.anchor == "start" else (
            f" text-anchor='{self.anchor}'")
        size = "" if self.size == 12 else f" font-size='{self.size}'"
        bold = " font-weight='bold'" if self.bold else ""
        return (f"<text{self.attrs} x='{self.x:.1f}' y='{self.y:.1f}'"
                f"{anchor}{size}{bold}{turn}>{esc(first)}{more}</text>")


def overlap(p, q):
    """Whether two convex polygons (a segment is one of two points) meet:
    no axis of their edges separates them."""
    for poly in (p, q):
        for (x1, y1), (x2, y2) in zip(poly, poly[1:] + poly[:1]):
            nx, ny = y1 - y2, x2 - x1
            if nx == 0 and ny == 0:
                continue
            a = [nx * x + ny * y for x, y in p]
            b = [nx * x + ny * y for x, y in q]
            if max(a) < min(b) or max(b) < min(a):
                return False
    return True


def bounds(poly):
    xs, ys = [x for x, _ in poly], [y for _, y in poly]
    return min(xs), min(ys), max(xs), max(ys)


class Layout:
    """The texts placed so far and the lines no text may lie on, filed by
    bands of the chart's height so that a candidate is checked only
    against what lies near it."""

    BAND = 40

    def __init__(self):
        self.bands = {}
        self.count = 0

    def _add(self, poly):
        box = bounds(poly)
        item = (self.count, box, poly)
        self.count += 1
        for band in range(int(box[1] // self.BAND),
                          int(box[3] // self.BAND) + 1):
            self.bands.setdefault(band, []).append(item)

    def add_line(self, a, b):
        self._add([a, b])

    def add_box(self, quad):
        self._add(quad)

    def clashes(self, quad, enough=None):
        """How many placed things the quad meets (counting stops at
        enough)."""
        x0, y0, x1, y1 = bounds(quad)
        seen, n = set(), 0
        for band in range(int(y0 // self.BAND), int(y1 // self.BAND) + 1):
            for key, (a0, b0, a1, b1), poly in self.bands.get(band, ()):
                if key in seen:
                    continue
                seen.add(key)
                if a0 <= x1 and x0 <= a1 and b0 <= y1 and y0 <= b1 and (
                        overlap(quad, poly)):
                    n += 1
                    if enough is not None and n >= enough:
                        return n
        return n

    def keep(self, text):
        """A text whose place is fixed."""
        self.add_box(text.quad())
        return text

    def place(self, candidates):
        """The first candidate that meets nothing, else the one that meets
        least; it is kept."""
        best, fewest = None, None
        for text in candidates:
            n = self.clashes(text.quad(), fewest)
            if n == 0:
                best = text
                break
            if fewest is None or n < fewest:
                best, fewest = text, n
        return self.keep(best)
