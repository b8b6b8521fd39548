"""The programs a session can run: the scenario builds (CMakeLists.txt's
_scenario_* configurations, which scripts/scenario.sh runs too), found in
one folder of programs: build/bin in the build tree, the folder the
package installs them in otherwise. Each is a level, a window and numbers
at 5 and 6, and the sender's time-out they were built with. Called from the
server's threads; nothing here changes after start-up.
"""

import os

# As CMakeLists.txt builds them: a 400 ms time-out for every client; the
# servers from level 4 resend their SYN-ACK every 700 ms.
TIMEOUT_MS = 400


class Config:
    def __init__(self, key, level, client, server, window=None,
                 seq_space=None):
        self.key = key
        self.level = level
        self.client_dir = client
        self.server_dir = server
        self.window = window
        self.seq_space = seq_space
        self.timeout_ms = TIMEOUT_MS

    def paths(self, programs):
        return (os.path.join(programs, self.client_dir, "client"),
                os.path.join(programs, self.server_dir, "server"))

    def describe(self):
        return {"key": self.key, "level": self.level, "window": self.window,
                "seq_space": self.seq_space, "timeout_ms": self.timeout_ms}


CONFIGS = [
    Config("v2", 2, "scenario_v2", "scenario_v2"),
    Config("v4", 4, "scenario_v4", "scenario_v4_server"),
    Config("v5", 5, "scenario_v5", "scenario_v5_server", window=4),
    Config("v6", 6, "scenario_v6", "scenario_v6_server", window=4),
    Config("v6_seq6", 6, "scenario_v6_seq6", "scenario_v6_seq6_server",
           window=4, seq_space=6),
]


def available(programs):
    """The configurations whose two programs are in the folder."""
    return [c for c in CONFIGS
            if all(os.access(p, os.X_OK) for p in c.paths(programs))]
