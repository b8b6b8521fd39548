#!/usr/bin/env python3
"""Stamps a program's trace with the time each line arrives.

    server | tools/brel_stamp.py server.log server.stamped.log

Copies standard input byte for byte to PLAIN and writes STAMPED beside it:
every line of the input as "SECONDS<TAB>line", SECONDS being the monotonic
clock (CLOCK_MONOTONIC, shared by every process of the machine) when the
line was read, with six decimals. The programs write their trace line by
line, so a line is read as soon as it is written; two stampers started by
one run therefore place both programs' lines on one clock. A last line
without a line end is stamped when its first bytes arrived. Both files are flushed
after every read, so a run that is stopped leaves complete files.
"""

import os
import sys
import time


def stamp(fd_in, plain, stamped):
    pending = b""
    pending_since = 0.0  # when the first byte of the unfinished line came
    while True:
        chunk = os.read(fd_in, 65536)
        now = time.clock_gettime(time.CLOCK_MONOTONIC)
        if not chunk:
            break
        plain.write(chunk)
        if not pending:
            pending_since = now
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for i, line in enumerate(lines):
            stamped.write(b"%.6f\t%s\n" % (now, line))
        if lines and pending:
            pending_since = now
        plain.flush()
        stamped.flush()
    if pending:
        stamped.write(b"%.6f\t%s\n" % (pending_since, pending))
        stamped.flush()


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: brel_stamp.py PLAIN STAMPED < trace\n")
        return 2
    with open(argv[1], "wb") as plain, open(argv[2], "wb") as stamped:
        stamp(sys.stdin.fileno(), plain, stamped)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
