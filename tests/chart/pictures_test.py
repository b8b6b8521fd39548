#!/usr/bin/env python3
"""Every committed chart is the one its committed traces draw.

    pictures_test.py --root SOURCE_DIR --work DIR

Draws docs/exchange.* and every case's docs/cases/NAME.* again from the
stamped traces kept beside them (scripts/readme_pictures.sh --redraw) and
compares: the SVG and the page text byte for byte, the PNG's size with the
SVG's (a PNG's bytes depend on the rasteriser's version). Every case
scripts/scenario.sh names has its chart and its traces, and nothing else
stands in docs/cases/. Each case's traces hold the case's events, as its
scenario test lists them (tests/scenario/scenario_test.py), and the
exchange's traces the rows the chart test checks: a picture can drift
neither from its run nor from what its case is about. Runs no program.
"""

import argparse
import difflib
import os
import re
import struct
import subprocess
import sys

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAILED: {what}")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def png_size(path):
    head = read(path, "rb")[:24]
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def svg_size(text):
    m = re.search(r"<svg [^>]*width='(\d+)' height='(\d+)'", text)
    return (int(m.group(1)), int(m.group(2))) if m else None


def compare(committed, redrawn, redraw_hint):
    """One chart's files against the ones drawn again."""
    for ext in ("svg", "html"):
        old, new = f"{committed}.{ext}", f"{redrawn}.{ext}"
        if not os.path.exists(old):
            check(False, f"{old} is not committed")
            continue
        if not os.path.exists(new):
            check(False, f"{new} was not drawn")
            continue
        a, b = read(old), read(new)
        if a != b:
            diff = list(difflib.unified_diff(
                a.splitlines(), b.splitlines(), old, "drawn again",
                lineterm="", n=0))
            print("\n".join(diff[:12]))
            check(False, f"{old} differs from what its traces draw "
                  f"({redraw_hint})")
    png = f"{committed}.png"
    if os.path.exists(f"{committed}.svg"):
        check(os.path.exists(png) and png_size(png) ==
              svg_size(read(f"{committed}.svg")),
              f"{png} is the size of its SVG: {png_size(png) if os.path.exists(png) else 'missing'}")


def counted(path):
    """A chart's heading counts the datagrams it draws: "N datagrams drawn"
    when part of the run is left out, else "K of N datagrams lost"."""
    svg = read(path)
    arcs = len(re.findall(r"<g id='arc-\d+' class='arc'>", svg))
    title = re.search(r"<text [^>]*font-size='14'>([^<]*)</text>", svg)
    m = title and (re.search(r"(\d+) datagrams drawn", title.group(1)) or
                   re.search(r"of (\d+) datagrams lost", title.group(1)))
    check(m is not None and int(m.group(1)) == arcs,
          f"{path}: the heading counts the {arcs} datagrams drawn: "
          f"{title.group(1) if title else None!r}")


def plain(stamped, path):
    """A stamped trace's plain lines, as the program wrote them."""
    with open(stamped, "rb") as f, open(path, "wb") as out:
        for line in f.read().split(b"\n")[:-1]:
            out.write(line.split(b"\t", 1)[1] + b"\n")
    return path


def case_events(scenario, name, client, server):
    """The scenario test's checks of one case, on kept traces."""
    if name in scenario.WINDOW_CASES:
        got = scenario.window_events(client, server)
        for fact, (value, want) in scenario.window_facts(name, got).items():
            check(value == want, f"{name}: {fact}: {value}, expected {want}")
        for thread, steps in scenario.WINDOW_CASES[name].items():
            check(got[thread] == scenario.flat(steps),
                  f"{name}: the events of {thread}: {got[thread]}, "
                  f"expected {scenario.flat(steps)}")
        return
    cev = scenario.events(client, scenario.CLIENT)
    sev = scenario.events(server, scenario.SERVER)
    for fact, (value, want) in scenario.facts(name, cev, sev).items():
        check(value == want, f"{name}: {fact}: {value}, expected {want}")
    for side, got, want in (("client", cev, scenario.CASES[name][0]),
                            ("server", sev, scenario.CASES[name][1])):
        check(got == scenario.flat(want), f"{name}: the {side}'s events: "
              f"{got}, expected {scenario.flat(want)}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    root, work = args.root, os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    sys.dont_write_bytecode = True
    sys.path[:0] = [os.path.join(root, "tests", "scenario"),
                    os.path.join(root, "tests", "chart")]
    import chart_test
    import scenario_test

    redrawn = os.path.join(work, "redrawn")
    r = subprocess.run([os.path.join(root, "scripts", "readme_pictures.sh"),
                        "--redraw", redrawn], capture_output=True, text=True,
                       timeout=300)
    check(r.returncode == 0, f"redrawn: {r.stderr}")
    hint = "draw it again: scripts/readme_pictures.sh --redraw docs"
    docs = os.path.join(root, "docs")
    compare(os.path.join(docs, "exchange"),
            os.path.join(redrawn, "exchange"), hint)

    tool = os.path.join(root, "tools", "brel_chart.py")
    base = os.path.join(docs, "exchange")
    rows = chart_test.events(tool, base + ".client.stamped.log",
                             base + ".server.stamped.log")
    check(rows == chart_test.LEVEL2_ROWS,
          f"docs/exchange's traces are the six lines' exchange: {rows}")
    failures.extend(chart_test.failures)

    listed = subprocess.run([os.path.join(root, "scripts", "scenario.sh"),
                             "--list"], capture_output=True, text=True,
                            check=True).stdout.splitlines()
    names = [line.split()[0] for line in listed]
    cases = os.path.join(docs, "cases")
    wanted = {f"{n}.{ext}" for n in names for ext in (
        "svg", "png", "html", "client.stamped.log", "server.stamped.log")}
    present = set(os.listdir(cases))
    check(present == wanted, f"docs/cases holds each case's chart, page "
          f"and traces, and nothing else: missing "
          f"{sorted(wanted - present)}, more {sorted(present - wanted)}")
    for name in names:
        base = os.path.join(cases, name)
        if not os.path.exists(base + ".client.stamped.log"):
            continue
        compare(base, os.path.join(redrawn, "cases", name), hint)
        counted(base + ".svg")
        case_events(scenario_test, name,
                    plain(base + ".client.stamped.log",
                          os.path.join(work, name + ".client.log")),
                    plain(base + ".server.stamped.log",
                          os.path.join(work, name + ".server.log")))
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
