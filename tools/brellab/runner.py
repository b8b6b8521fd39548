"""One session's programs, run inside the session's network namespace (or
on the host): brings the loopback up, starts the server, waits for its bind
line, then starts the client on this process's standard input (the lab's
pipe of typed lines), each program's output through tools/brel_stamp.py as
the scenario command does (DIR/SIDE.log and SIDE.stamped.log, standard
error in SIDE.err), each with its link's control channel (DIR/SIDE.ctl).
Once the client ends and the server is idle, the server is stopped.

    runner.py DIR SERVER CLIENT STAMPER NAMESPACE

Reports on standard output, a line each: "bound", "ready" (the client's
link listens on its channel), "no-bind STATUS" (the
server ended first, or "hung": no bind within 10 s), "server-ended STATUS"
(the server died while the client ran), "client-ended STATUS", "ended". Started by the lab in a process group of its own, which the lab
kills to stop the session: nothing here outlives it. One thread.
"""

import os
import subprocess
import sys
import time

# The chart tool's package beside this one holds the engine's message table.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from brelchart import brel_messages as msgs  # noqa: E402


def _line(name):
    return (msgs.line(name) + "\n").encode()


BIND = _line("APP_BIND_OK")


def say(what):
    sys.stdout.write(what + "\n")
    sys.stdout.flush()


def start(directory, side, program, stamper, stdin):
    """The program with its output stamped; returns (program, stamper)."""
    base = os.path.join(directory, side)
    fifo = base + ".fifo"
    os.mkfifo(fifo)
    stamp = subprocess.Popen([sys.executable, "-B", stamper, "--from", fifo,
                              base + ".log", base + ".stamped.log"],
                             stdin=subprocess.DEVNULL)
    # Returns once the stamper reads: no line is stamped late.
    out = os.open(fifo, os.O_WRONLY)
    env = dict(os.environ, BREL_LINK_CONTROL=base + ".ctl")
    env.pop("BREL_LINK", None)
    with open(base + ".err", "wb") as err:
        proc = subprocess.Popen([program], stdin=stdin, stdout=out,
                                stderr=err, env=env)
    os.close(out)
    return proc, stamp


def count(path, text):
    try:
        with open(path, "rb") as f:
            return f.read().count(text)
    except OSError:
        return 0


def server_idle(log):
    """Its reception thread back in its receive and its main thread
    waiting for a message (as scripts/scenario.sh checks)."""
    return (count(log, _line("CORE_RECV_BEGIN")) ==
            count(log, _line("CORE_RECV_END")) + 1 and
            count(log, _line("RECV_GET")) == count(log, _line("RECV_GOT")) + 1)


def main(argv):
    directory, server_path, client_path, stamper, namespace = argv[1:6]
    if namespace == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    server, server_stamp = start(directory, "server", server_path, stamper,
                                 subprocess.DEVNULL)
    log = os.path.join(directory, "server.log")
    deadline = time.monotonic() + 10
    while count(log, BIND) == 0:
        if server.poll() is not None:
            server_stamp.wait()
            say(f"no-bind {server.returncode}")
            return 1
        if time.monotonic() > deadline:
            say("no-bind hung")
            return 1
        time.sleep(0.02)
    say("bound")
    client, client_stamp = start(directory, "client", client_path, stamper,
                                 sys.stdin.fileno())
    # Ready once the client's link listens on its channel: a rule sent
    # from then on reaches it.
    control = os.path.join(directory, "client.ctl")
    deadline = time.monotonic() + 10
    while not os.path.exists(control) and client.poll() is None and (
            time.monotonic() < deadline):
        time.sleep(0.01)
    say("ready")
    # Both watched: a server that dies while the client runs is reported
    # at once.
    server_told = False
    while client.poll() is None:
        if not server_told and server.poll() is not None:
            say(f"server-ended {server.returncode}")
            server_told = True
        time.sleep(0.05)
    status = client.returncode
    client_stamp.wait()
    say(f"client-ended {status}")
    deadline = time.monotonic() + 10
    while not server_idle(log) and time.monotonic() < deadline:
        if server.poll() is not None:
            break
        time.sleep(0.05)
    if server.poll() is None:
        server.terminate()
    server.wait()
    server_stamp.wait()
    say("ended")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
