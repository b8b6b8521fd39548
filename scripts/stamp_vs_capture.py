#!/usr/bin/env python3
"""Checks the stamps of tools/brel_stamp.py against the wire: runs the
client and the server (stdout of each through the stamper), captures the
loopback with dumpcap meanwhile, and compares the time the chart tool gives
each datagram that reached the wire with its capture time.

    scripts/stamp_vs_capture.py PROGRAMS_DIR [--lines N] [--keep DIR]
                                [--realtime]

PROGRAMS_DIR holds client and server (for instance build/bin/e2e_v2_loss20,
level 2, 20 % loss, 1 s). Runs in a network namespace of its own (as root).
Prints, per direction, the number of datagrams, the median, 99th
percentile and largest distance between stamp and capture and how many are
off by more than 2 ms; exit status 1 when one is. With --keep the stamped traces and the capture stay in DIR.

Each stamper opens its program's output (a FIFO) only once it is ready to
read, so that the program's first lines do not wait for the stamper to
start.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "tools")
sys.dont_write_bytecode = True
sys.path.insert(0, TOOLS)

LIMIT = 0.002
# The stamper's scheduling: [] for the default, or a command that runs it
# at a real-time priority (--realtime: chrt, as root), so that a loaded
# machine does not make it read late.
PRIORITY = []
PORTS = {"client": 13488, "server": 13487}

def stamped_program(path, work, name, stdin=subprocess.DEVNULL):
    fifo = os.path.join(work, name + ".fifo")
    os.mkfifo(fifo)
    plain = os.path.join(work, name + ".log")
    stamped = os.path.join(work, name + ".stamped.log")
    # The stamper opens the FIFO itself once it runs (--from), which lets
    # the program's open of it return.
    stamper = subprocess.Popen(PRIORITY + [
        sys.executable, "-B", os.path.join(TOOLS, "brel_stamp.py"), "--from",
        fifo, plain, stamped])
    with open(fifo, "wb") as out:  # returns once the stamper reads
        proc = subprocess.Popen([path], stdin=stdin, stdout=out,
                                stderr=subprocess.DEVNULL)
    return proc, stamper, plain, stamped


def wait_for_line(path, text, proc, seconds=10):
    """Waits for a line in a growing file without polling (tail -f)."""
    r = subprocess.run(["timeout", str(seconds), "sh", "-c",
                        'tail -n +1 -f --pid="$1" "$2" | grep -m1 -qF "$3"',
                        "sh", str(proc.pid), path, text])
    return r.returncode == 0


def capture_times(pcap):
    """(time, source port) of every UDP datagram captured, in order."""
    out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e",
                          "frame.time_epoch", "-e", "udp.srcport", "udp"],
                         capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        t, port = line.split("\t")
        rows.append((float(t), int(port)))
    return rows


def run(args, work):
    pcap = os.path.join(work, "lo.pcapng")
    cap = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", "udp", "-w",
                            pcap], stderr=subprocess.PIPE)
    # dumpcap says "Capturing on" once the capture runs.
    while b"Capturing on" not in cap.stderr.readline():
        if cap.poll() is not None:
            sys.exit("dumpcap did not start")
    # The monotonic clock against the capture's wall clock, taken around
    # one read of both.
    offsets = []
    for _ in range(5):
        m1 = time.clock_gettime(time.CLOCK_MONOTONIC)
        w = time.time()
        m2 = time.clock_gettime(time.CLOCK_MONOTONIC)
        offsets.append((m2 - m1, w - (m1 + m2) / 2))
    offset = min(offsets)[1]
    server, sstamp, splain, sstamped = stamped_program(
        os.path.join(args.programs, "server"), work, "server")
    if not wait_for_line(splain, "[VORNE] Bind du socket BREL: OK", server):
        sys.exit("the server did not start")
    lines = "".join(f"ligne {k}\n" for k in range(1, args.lines + 1))
    client, cstamp, cplain, cstamped = stamped_program(
        os.path.join(args.programs, "client"), work, "client",
        stdin=subprocess.PIPE)
    client.stdin.write(lines.encode())
    client.stdin.close()
    client.wait(600)
    cstamp.wait(10)
    wait_for_line(splain, "[VORNE] Message Recu : ligne %d" % args.lines,
                  server)
    time.sleep(0.2)  # the reception thread back in its receive
    server.terminate()
    server.wait(10)
    sstamp.wait(10)
    cap.terminate()
    cap.wait(10)
    return cstamped, sstamped, pcap, offset


def compare(cstamped, sstamped, pcap, offset):
    from brelchart.exchange import read_exchange
    from brelchart.trace import read_trace
    from brelchart.events import CLIENT
    x = read_exchange(read_trace(cstamped), read_trace(sstamped))
    frames = capture_times(pcap)
    worst = 0.0
    for who in ("client", "server"):
        port = PORTS[who]
        sent = sorted((d for d in x.datagrams if not d.lost and (
            (d.side == CLIENT) == (who == "client"))),
            key=lambda d: d.sent_line)
        wire = [t for t, p in frames if p == port]
        if len(wire) != len(sent):
            sys.exit(f"{who}: {len(sent)} datagrams in the trace, "
                     f"{len(wire)} captured")
        side = "c" if who == "client" else "s"
        diffs = [x.time(side, d.sent_line) + offset - t
                 for d, t in zip(sent, wire)]
        mags = sorted(abs(d) for d in diffs)
        worst = max(worst, mags[-1])
        over = sum(m > LIMIT for m in mags)
        print(f"{who}: {len(diffs)} datagrams; stamp minus capture: "
              f"median {sorted(diffs)[len(diffs) // 2] * 1e3:+.3f} ms, "
              f"99th percentile of |.| "
              f"{mags[min(len(mags) - 1, len(mags) * 99 // 100)] * 1e3:.3f} "
              f"ms, largest {mags[-1] * 1e3:.3f} ms; {over} beyond "
              f"{LIMIT * 1e3:.0f} ms")
    return worst


def main():
    p = argparse.ArgumentParser()
    p.add_argument("programs")
    p.add_argument("--lines", type=int, default=6)
    p.add_argument("--keep")
    p.add_argument("--realtime", action="store_true",
                   help="runs the stampers at a real-time priority "
                   "(chrt -f 10)")
    args = p.parse_args()
    if args.realtime:
        PRIORITY[:] = ["chrt", "-f", "10"]
    if os.environ.get("BREL_IN_NETNS") != "1":
        os.environ["BREL_IN_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", "sh", "-c",
                              'ip link set lo up && exec "$@"', "sh",
                              sys.executable, *sys.argv])
    work = args.keep or tempfile.mkdtemp(prefix="brel-stamps-")
    os.makedirs(work, exist_ok=True)
    worst = compare(*run(args, work))
    print(f"largest distance {worst * 1e3:.3f} ms (limit "
          f"{LIMIT * 1e3:.0f} ms); files in {work}")
    return 0 if worst <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
