"""The programs a session can run: the scenario builds, as the table
scenario_builds beside them names them (written by cmake/scenario.cmake,
read by scripts/scenario.sh too): a level, at 5 and 6 a window and the
count of sequence numbers, the sender's time-out they were built with and
the two programs. The lab offers levels 2, 4, 5 and 6. The folder is
build/bin in the build tree, the one the package installs them in
otherwise. Called from the server's threads; nothing here changes after
start-up.
"""

import os

LEVELS = (2, 4, 5, 6)
ALL_NUMBERS = 4294967296


class Config:
    def __init__(self, programs, level, window, seq_space, timeout_ms,
                 client, server):
        self.level = level
        self.window = window
        self.seq_space = seq_space
        self.timeout_ms = timeout_ms
        self.client = os.path.join(programs, client)
        self.server = os.path.join(programs, server)
        # The page's two choices: the level (with its window and numbers),
        # then the time-out.
        self.choice = f"v{level}" + (f"_w{window}" if window else "") + (
            f"_seq{seq_space}" if seq_space else "")
        self.key = f"{self.choice}_{timeout_ms}ms"

    def paths(self):
        return self.client, self.server

    def describe(self):
        return {"key": self.key, "choice": self.choice, "level": self.level, "window": self.window,
                "seq_space": self.seq_space, "timeout_ms": self.timeout_ms}


def available(programs):
    """The configurations of the table whose two programs are there, or
    [] without a table."""
    try:
        with open(os.path.join(programs, "scenario_builds"),
                  encoding="utf-8") as f:
            rows = [line.split() for line in f
                    if line.strip() and not line.startswith("#")]
    except OSError:
        return []
    out = []
    for row in rows:
        if len(row) != 6 or not row[0].isdigit() or not row[3].isdigit():
            continue
        level = int(row[0])
        if level not in LEVELS:
            continue
        window = int(row[1]) if row[1].isdigit() else None
        space = int(row[2]) if row[2].isdigit() else None
        if space == ALL_NUMBERS:
            space = None
        c = Config(programs, level, window, space, int(row[3]), row[4],
                   row[5])
        if all(os.access(p, os.X_OK) for p in c.paths()):
            out.append(c)
    return out
