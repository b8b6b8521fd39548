#!/usr/bin/env python3
"""Runs one staged case of scripts/scenario.sh and checks its events exactly.

    scenario_test.py PROGRAMS_DIR OUT_DIR NAME      run NAME and check it
    scenario_test.py --show CLIENT_LOG SERVER_LOG   print the events of a run

An event is a trace line that says what a side did (a datagram sent, lost,
copied, delayed, corrupted; a PDU taken, put aside, delivered), in the order
the side wrote it. Each case's events are listed below, side by side, so a
change to the engine or to the link that alters a case fails its test.
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))

LINK = {
    "[BREL-CORE] Perte du paquet": "lost",
    "[BREL-CORE] Paquet duplique (lien scripte)": "dup",
    "[BREL-CORE] Paquet corrompu (lien scripte)": "corrupt",
    "[BREL-CORE] Envoi du paquet retarde": "delayed sent",
}
DELAY = re.compile(r"^\[BREL-CORE\] Paquet retarde de (\d+) ms \(lien scripte\)$")
CLIENT = {
    "envoi du pdu SYN vers l'adresse :": "SYN sent",
    "SYN ACK pas encore recu, envoi d'un doublon du syn": "SYN copy sent",
    "Bon PDU SYN ACK recu ": "SYN-ACK answered",
    "PDU SYN ACK recu a nouveau (Doublon) ": "SYN-ACK repeat answered",
    "[VORNE] Connexion du socket BREL: OK": "connected",
    "Packet envoye": "DATA sent",
    "Pas de pdu recu, envoi d'un doublon": "DATA copy sent",
    "le bon Ack a été reçu": "ACK taken",
    "mauvais pdu reçu": "PDU put aside",
}
SERVER = {
    "Construction du Pdu SYN ACK : ": "SYN-ACK sent",
    "TESA: je renvoie le Syn ack": "SYN-ACK resent",
    "Doublon PDU SYN recu": "SYN repeat",
    "PDU ACK recu ": "handshake ACK",
    "Connexion établie": "established",
    "PDU inattendu recu :": "unexpected PDU",
    "PDU data recu ": "DATA new",
    "PDU data recu (Doublon)": "DATA repeat",
}
SENT = re.compile(r"^\[VORNE\] Appel de brel_send valeur de retour : (-?\d+)$")
DELIVERED = "[VORNE] Message Recu : "


def events(path, table):
    out = []
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace").replace("\0", "")
    for line in text.split("\n"):
        m = DELAY.match(line)
        if line in LINK:
            out.append(LINK[line])
        elif m:
            out.append(f"delay {m.group(1)} ms")
        elif line in table:
            out.append(table[line])
        elif SENT.match(line):
            out.append(f"send returned {SENT.match(line).group(1)}")
        elif line.startswith(DELIVERED):
            out.append(f"delivered '{line[len(DELIVERED):]}'")
    return out


# Each case's events, the client's then the server's, one string per step
# (a message sent, a message received), its events separated by "; ".
CASES = {
    'no-loss': (
        [
            'connected',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            "DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'lost-data': (
        [
            'connected',
            'lost; DATA sent; DATA copy sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            "DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'lost-ack': (
        [
            'connected',
            'DATA sent; DATA copy sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            "DATA new; lost; delivered 'message 1'",
            'DATA repeat',
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'premature-timeout': (
        [
            'connected',
            'DATA sent; DATA copy sent; ACK taken; send returned 11',
            'DATA sent; PDU put aside; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            "DATA new; delay 1000 ms; delivered 'message 1'",
            'DATA repeat',
            "delayed sent; DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'lost-syn': (
        [
            'SYN sent; lost; SYN copy sent; SYN-ACK answered; SYN-ACK answered; connected',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            'SYN-ACK sent; SYN-ACK resent; handshake ACK; established',
            "unexpected PDU; DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'lost-synack': (
        [
            'SYN sent; SYN-ACK answered; connected',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            'SYN-ACK sent; lost; SYN-ACK resent; handshake ACK; established',
            "DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'lost-handshake-ack': (
        [
            'SYN sent; SYN-ACK answered; lost; SYN-ACK answered; SYN-ACK answered; connected',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            'SYN-ACK sent; SYN-ACK resent; SYN-ACK resent; handshake ACK; established',
            "unexpected PDU; DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'stale-copy': (
        [
            'connected',
            'delay 1400 ms; DATA sent; DATA copy sent; ACK taken; send returned 11',
            'DATA sent; delayed sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; PDU put aside; ACK taken; send returned 11',
        ],
        [
            "DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 1'",
            'DATA repeat',
            "DATA new; delivered 'message 4'",
        ],
    ),
    'corrupted': (
        [
            'connected',
            'DATA sent; ACK taken; send returned 11',
            'corrupt; DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
        ],
        [
            "DATA new; delivered 'message 1'",
            "DATA new; delivered 'lessage 2'",
            "DATA new; delivered 'message 3'",
        ],
    ),
    'random': (
        [
            'connected',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'DATA sent; ACK taken; send returned 11',
            'lost; DATA sent; lost; DATA copy sent; DATA copy sent; DATA copy sent; ACK taken; send returned 11',
            'lost; DATA sent; DATA copy sent; lost; DATA copy sent; DATA copy sent; ACK taken; send returned 11',
        ],
        [
            "DATA new; delivered 'message 1'",
            "DATA new; delivered 'message 2'",
            "DATA new; delivered 'message 3'",
            "DATA new; lost; delivered 'message 4'",
            'DATA repeat',
            "DATA new; lost; delivered 'message 5'",
            'DATA repeat',
        ],
    ),
}


# What each case is about, checked by name on top of the exact events so
# that a failure says what went wrong.
def facts(name, client, server):
    delivered = [e for e in server if e.startswith("delivered ")]
    sends = client.count("send returned 11")
    if name == "lost-ack":
        first = client[client.index("connected") + 1:
                       client.index("send returned 11")]
        return {"copies of message 1 sent": (
                    first.count("DATA sent") + first.count("DATA copy sent"), 2),
                "repeats acknowledged, not delivered": (
                    server.count("DATA repeat"), 1),
                "deliveries of message 1": (
                    delivered.count("delivered 'message 1'"), 1)}
    if name == "stale-copy":
        return {"deliveries of message 1 (the stale copy taken as new)": (
                    delivered.count("delivered 'message 1'"), 2),
                "deliveries of message 3 (taken as a repeat)": (
                    delivered.count("delivered 'message 3'"), 0),
                "sends the client reports as done": (sends, 4)}
    return {}


def flat(steps):
    return [e for step in steps for e in step.split("; ")]


def main(argv):
    if argv[1:2] == ["--show"]:
        for name, table in ((argv[2], CLIENT), (argv[3], SERVER)):
            print(f"{name}:")
            for e in events(name, table):
                print(f"  {e!r},")
        return 0
    programs, out, name = argv[1:4]
    env = dict(os.environ, BREL_SCENARIO_PROGRAMS=programs)
    run = subprocess.run(
        [os.path.join(ROOT, "scripts", "scenario.sh"), "--case", name,
         "--out", out, "--no-chart"], env=env, capture_output=True, text=True)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        print(f"scenario.sh ended with status {run.returncode}")
        return 1
    ok = True
    for side in ("client", "server"):
        with open(os.path.join(out, f"{side}.err"), "rb") as f:
            said = f.read()
        if said:
            ok = False
            print(f"{name}: the {side} wrote on standard error:")
            sys.stdout.write(said.decode("utf-8", "replace"))
    client = events(os.path.join(out, "client.log"), CLIENT)
    server = events(os.path.join(out, "server.log"), SERVER)
    for fact, (got, want) in facts(name, client, server).items():
        if got != want:
            ok = False
            print(f"{name}: {fact}: {got}, expected {want}")
    for side, got, want in (("client", client, flat(CASES[name][0])),
                            ("server", server, flat(CASES[name][1]))):
        if got != want:
            ok = False
            print(f"{name}: the {side}'s events differ")
            print(f"  expected: {want}")
            print(f"  got:      {got}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
