#!/usr/bin/env python3
"""The live lab: a web page to run a client and a server, type the lines
the client sends, lose, delay, duplicate or corrupt chosen datagrams on
either side's link while they run, and watch the exchange draw itself.

    tools/brel_lab.py [--programs DIR] [--port N] [--work DIR]

Starts a web server on 127.0.0.1 only and prints one URL carrying a random
token; the server answers only requests with that token and a Host header
naming the loopback. The programs are the scenario builds (as
scripts/scenario.sh runs them): from $BREL_SCENARIO_PROGRAMS, or DIR, or
build/bin of this tree. Each session runs in a network namespace of its
own where one can be made. CTRL+C stops the lab and any session with it.
The package lives in tools/brellab/ (see its __init__).
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile

# The packages beside this file; no byte code left in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from brellab.server import Lab, serve  # noqa: E402


def main(argv=None):
    p = argparse.ArgumentParser(
        description="A web page to run a BREL client and server, act on "
        "their links while they run and watch the exchange as it happens.")
    default = os.environ.get("BREL_SCENARIO_PROGRAMS") or os.path.join(
        os.path.dirname(HERE), "build", "bin")
    p.add_argument("--programs", default=default, metavar="DIR",
                   help="the scenario builds' folder (default: "
                   "$BREL_SCENARIO_PROGRAMS, or build/bin)")
    p.add_argument("--port", type=int, default=0,
                   help="the web server's port on 127.0.0.1 (default: one "
                   "the system picks)")
    p.add_argument("--work", metavar="DIR",
                   help="where the sessions' files go (default: a new "
                   "temporary folder, removed at the end)")
    args = p.parse_args(argv)
    lab_work = args.work or tempfile.mkdtemp(prefix="brel-lab-")
    os.makedirs(lab_work, exist_ok=True)
    lab = Lab(os.path.abspath(args.programs), lab_work)
    if not lab.configs:
        print(f"brel-lab: no scenario programs in {args.programs}: build "
              f"them with cmake -S . -B build && cmake --build build",
              file=sys.stderr)
        return 1
    httpd, url = serve(lab, args.port)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(url, flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        lab.stop_all()
        httpd.server_close()
        if args.work is None:
            shutil.rmtree(lab_work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
