#!/usr/bin/env python3
"""Drives Debian's chromium headless (chromium-driver, python3-selenium) on
every committed timed chart (docs/exchange.svg and each case's
docs/cases/NAME.svg, which tests/chart/pictures_test.py keeps equal to what
their traces draw) and measures what the browser draws: the boxes of all
texts (getBBox, turned by each text's own transform) are pairwise
disjoint, no box is crossed by an arc's line (nor by a lifeline or the time
axis), and the time axis has three ticks at least, the first at "0".

    layout_browser_test.py --docs DIR --work DIR

Exit status 77 (skipped) when no browser or driver is installed.
"""

import argparse
import glob
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from headless_chromium import Chromium, require  # noqa: E402

# Each text's box in the SVG's coordinates, each line's ends.
MEASURE = """
const svg = document.documentElement;
const texts = [...svg.querySelectorAll('text')].map((t) => {
  const b = t.getBBox();
  const m = t.getCTM();
  const at = (x, y) => [m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f];
  return {text: t.textContent, cls: t.getAttribute('class') || '',
          quad: [at(b.x, b.y), at(b.x + b.width, b.y),
                 at(b.x + b.width, b.y + b.height), at(b.x, b.y + b.height)]};
});
const lines = [...svg.querySelectorAll('line')].map((l) => ({
  arc: l.closest('g.arc') ? l.closest('g.arc').id : '',
  stroke: l.getAttribute('stroke'),
  ends: [[l.x1.baseVal.value, l.y1.baseVal.value],
         [l.x2.baseVal.value, l.y2.baseVal.value]]}));
return {texts, lines};
"""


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
            if max(a) <= min(b) or max(b) <= min(a):
                return False
    return True


def shrunk(quad, by=0.25):
    """A box a quarter pixel smaller all round: boxes that only touch after
    rounding do not count as meeting."""
    cx = sum(x for x, _ in quad) / 4
    cy = sum(y for _, y in quad) / 4
    out = []
    for x, y in quad:
        dx, dy = x - cx, y - cy
        n = max((dx * dx + dy * dy) ** 0.5, 1e-9)
        out.append((x - dx / n * by, y - dy / n * by))
    return out


def check_chart(name, got, check):
    texts, lines = got["texts"], got["lines"]
    quads = [shrunk(t["quad"]) for t in texts]
    for i in range(len(texts)):
        for j in range(i + 1, len(texts)):
            check(not overlap(quads[i], quads[j]),
                  f"{name}: {texts[i]['text']!r} lies on "
                  f"{texts[j]['text']!r}")
    # Arcs, lifelines (#444) and the time axis (#999); the light grid
    # lines run behind the texts.
    crossing = [l for l in lines if l["arc"] or l["stroke"] in ("#444",
                                                                "#999")]
    for t, q in zip(texts, quads):
        for l in crossing:
            check(not overlap(q, l["ends"]),
                  f"{name}: {t['text']!r} is crossed by "
                  f"{l['arc'] or 'the line'} {l['ends']}")
    ticks = [t["text"] for t in texts if "tick" in t["cls"].split()]
    check(len(ticks) >= 3 and ticks[0].startswith("0 "),
          f"{name}: three ticks at least, from 0: {ticks}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--docs", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    require()
    charts = [os.path.join(args.docs, "exchange.svg")] + sorted(
        glob.glob(os.path.join(args.docs, "cases", "*.svg")))
    os.makedirs(args.work, exist_ok=True)

    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print(f"FAILED: {what}", file=sys.stderr)

    with Chromium(profile_dir=args.work) as driver:
        for path in charts:
            driver.get("file://" + os.path.abspath(path))
            got = driver.execute_script(MEASURE)
            check(len(got["texts"]) > 0, f"{path}: texts measured")
            check_chart(os.path.relpath(path, args.docs), got, check)
    print(f"{len(charts)} charts measured")
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
