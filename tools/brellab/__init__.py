"""The live lab behind tools/brel_lab.py: a session of the two programs run
in a namespace of their own, its links acted on while it runs, and the
exchange drawn in the browser as it happens.

    configs.py  the scenario builds a session can run, and their time-out
    runner.py   one session's programs, inside its namespace
    session.py  a session: start, input, rules, stop, the saved run
    live.py     the run so far, read and drawn by the chart tool's modules
    server.py   the web server: the token and Host gate, the event stream
    page.py     the one page, its labels in English and French

The trace is read only by tools/brelchart (its live mode): nothing here
parses a trace line.
"""
