#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Copyright 2026 the BREL developers (see LICENSE)
"""Stamps a program's trace with the time each line arrives.

    server | tools/brel_stamp.py server.log server.stamped.log
    tools/brel_stamp.py --from FIFO server.log server.stamped.log & server >FIFO

Copies standard input byte for byte to PLAIN and writes STAMPED beside it:
every line of the input as "SECONDS<TAB>line", SECONDS being the monotonic
clock (CLOCK_MONOTONIC, shared by every process of the machine) when the
line was read, with six decimals. Into a pipe the programs send their
trace out whenever a thread is about to wait (for a datagram, its input, a
pause or another thread), so a line is read at the latest when the thread
that wrote it next waits, the lines of one stretch together; two stampers
started by one run therefore place both programs' lines on one clock. A last line
without a line end is stamped when its first bytes arrived. Both files are flushed
after every read, so a run that is stopped leaves complete files.

A program writes its first lines while Python is still starting, so in a
plain pipe they would be stamped late (by up to a quarter of a second on a
loaded machine). With --from FIFO the stamper opens the FIFO itself once it
is ready, and the program's open of the FIFO for writing returns only then:
started that way, the program cannot write before the stamper reads.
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
    source = None
    if len(argv) == 5 and argv[1] == "--from":
        source, argv = argv[2], argv[:1] + argv[3:]
    if len(argv) != 3:
        sys.stderr.write(
            "usage: brel_stamp.py [--from FIFO] PLAIN STAMPED [< trace]\n")
        return 2
    with open(argv[1], "wb") as plain, open(argv[2], "wb") as stamped:
        fd = sys.stdin.fileno() if source is None else os.open(source,
                                                                os.O_RDONLY)
        stamp(fd, plain, stamped)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
