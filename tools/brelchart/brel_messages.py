"""The engine's message table, as the build exports it.

Written by cmake/messages.cmake from src/messages/messages.def; do not edit:
change the table and build (the test MessageTable.PythonExport says when this
copy is behind). MESSAGES maps a name to its Message: the lowest debug level
that prints it, its stream (OUT or ERR) and its exact text with its printf
format. TEXTS maps a name to a piece a message prints through its %s (a
block's title). line() and pattern() give what a reader compares.
"""

import re
from collections import namedtuple

Message = namedtuple("Message", "name level stream text")

MESSAGES = {
    "CORE_RECEPTION_START": Message("CORE_RECEPTION_START", 0, "OUT", "[BREL-CORE] Demarrage du thread de reception reseau...\n"),
    "CORE_RECV_BEGIN": Message("CORE_RECV_BEGIN", 0, "OUT", "je vais recv\n"),
    "CORE_RECV_END": Message("CORE_RECV_END", 0, "OUT", "j'ai recv\n"),
    "CORE_RECV_ERROR": Message("CORE_RECV_ERROR", 0, "OUT", "Error in recv\n"),
    "CORE_RECV_DONE": Message("CORE_RECV_DONE", 0, "OUT", "debug : 169\n"),
    "CORE_HEADER": Message("CORE_HEADER", 0, "OUT", "\nSP: %d, DP: %d, SEQ: %d, ACK: %d"),
    "LINK_LOSS": Message("LINK_LOSS", 0, "OUT", "[BREL-CORE] Perte du paquet\n"),
    "LINK_CORRUPT": Message("LINK_CORRUPT", 0, "OUT", "[BREL-CORE] Paquet corrompu (lien scripte)\n"),
    "LINK_DUPLICATE": Message("LINK_DUPLICATE", 0, "OUT", "[BREL-CORE] Paquet duplique (lien scripte)\n"),
    "LINK_DELAY": Message("LINK_DELAY", 0, "OUT", "[BREL-CORE] Paquet retarde de %lld ms (lien scripte)\n"),
    "LINK_DELAY_QUEUE_FULL": Message("LINK_DELAY_QUEUE_FULL", 0, "OUT", "[BREL-CORE] File des retards pleine (%u), paquet perdu (lien scripte)\n"),
    "LINK_DELAYED_SENT": Message("LINK_DELAYED_SENT", 0, "OUT", "[BREL-CORE] Envoi du paquet retarde\n"),
    "LINK_SCRIPT_ERROR": Message("LINK_SCRIPT_ERROR", 0, "ERR", "BREL_LINK: %s\n"),
    "LINK_NO_TIMER": Message("LINK_NO_TIMER", 0, "ERR", "BREL_LINK: no timer for the delays: %s\n"),
    "LINK_CONTROL_REFUSED": Message("LINK_CONTROL_REFUSED", 0, "ERR", "BREL_LINK_CONTROL: %s: %s\n"),
    "CALL": Message("CALL", 0, "OUT", "[BREL] Appel de la fonction: %s\n"),
    "CALL_CLOSE": Message("CALL_CLOSE", 0, "OUT", "[BREL] Appel de la fonction :  brel_close\n"),
    "NOT_CONNECTED": Message("NOT_CONNECTED", 0, "OUT", "l'utilisateur n’es pas connecté \n"),
    "FATAL_AT_LINE": Message("FATAL_AT_LINE", 0, "OUT", "%s at line %d\n"),
    "RECV_GET": Message("RECV_GET", 0, "OUT", "procède au app_buffer_get\n"),
    "RECV_GOT": Message("RECV_GOT", 0, "OUT", "payload récupéré\n"),
    "SYN_RESENT": Message("SYN_RESENT", 0, "OUT", "SYN ACK pas encore recu, envoi d'un doublon du syn\n"),
    "SYN_ACK_GOOD": Message("SYN_ACK_GOOD", 0, "OUT", "Bon PDU SYN ACK recu \n"),
    "NOT_SYN_ACK": Message("NOT_SYN_ACK", 1, "OUT", "Le pdu recu n'est pas un SYN ACK\n"),
    "RESENDER_BEFORE": Message("RESENDER_BEFORE", 0, "OUT", "avant creation thread TESA\n"),
    "RESENDER_FAILED": Message("RESENDER_FAILED", 0, "OUT", "creation du thread TESA impossible\n"),
    "RESENDER_AFTER": Message("RESENDER_AFTER", 0, "OUT", "aprés creation thread TESA\n"),
    "RESENDER_START": Message("RESENDER_START", 1, "OUT", "début du TESA : thread d'envoi de SYN ACK'\n"),
    "RESENDER_RESENT": Message("RESENDER_RESENT", 1, "OUT", "TESA: je renvoie le Syn ack\n"),
    "RESENDER_END": Message("RESENDER_END", 0, "OUT", "!Destruction du TESA!"),
    "SYN_REPEAT": Message("SYN_REPEAT", 0, "OUT", "Doublon PDU SYN recu\n"),
    "HANDSHAKE_ACK": Message("HANDSHAKE_ACK", 0, "OUT", "PDU ACK recu \n"),
    "CONNECTED": Message("CONNECTED", 0, "OUT", "Connexion établie\n"),
    "SOCKET_NOT_FOUND": Message("SOCKET_NOT_FOUND", 1, "OUT", "socket non trouvé\n"),
    "UNEXPECTED": Message("UNEXPECTED", 0, "OUT", "PDU inattendu recu :\n"),
    "DATA_RECEIVED": Message("DATA_RECEIVED", 0, "OUT", "PDU data recu \n"),
    "DATA_REPEAT": Message("DATA_REPEAT", 0, "OUT", "PDU data recu (Doublon)\n"),
    "DATA_BUFFERED": Message("DATA_BUFFERED", 0, "OUT", "data in the buffer\n"),
    "DATA_SENT": Message("DATA_SENT", 0, "OUT", "Packet envoye\n"),
    "SW_PAUSED": Message("SW_PAUSED", 0, "OUT", "278\n"),
    "SW_NOTHING": Message("SW_NOTHING", 0, "OUT", "280\n"),
    "SW_RESENT": Message("SW_RESENT", 0, "OUT", "282\n"),
    "SW_RESENT_NOTE": Message("SW_RESENT_NOTE", 0, "OUT", "Pas de pdu recu, envoi d'un doublon\n"),
    "SW_RECEIVED": Message("SW_RECEIVED", 0, "OUT", "286\n"),
    "SW_GOOD_ACK": Message("SW_GOOD_ACK", 0, "OUT", "le bon Ack a été reçu\n"),
    "SYN_ACK_REPEAT": Message("SYN_ACK_REPEAT", 0, "OUT", "PDU SYN ACK recu a nouveau (Doublon) \n"),
    "BAD_PDU": Message("BAD_PDU", 0, "OUT", "mauvais pdu reçu\n"),
    "WINDOW_STATE": Message("WINDOW_STATE", 0, "OUT", "fenetre : base %u, prochain %u, %u en vol sur %d\n"),
    "WINDOW_FULL": Message("WINDOW_FULL", 0, "OUT", "fenetre pleine, attente d'un ack\n"),
    "WINDOW_RESENT": Message("WINDOW_RESENT", 0, "OUT", "Packet renvoye (seq %u)\n"),
    "WINDOW_GBN_EXPIRED": Message("WINDOW_GBN_EXPIRED", 0, "OUT", "expiration du temporisateur, renvoi de la fenetre (%zu message(s) depuis %u)\n"),
    "WINDOW_SR_EXPIRED": Message("WINDOW_SR_EXPIRED", 0, "OUT", "expiration du temporisateur du message %u, renvoi\n"),
    "WINDOW_SR_GAP": Message("WINDOW_SR_GAP", 1, "OUT", "ack manquant du message %u, %d ack(s) de messages envoyes apres lui, renvoi\n"),
    "WINDOW_RTO_SAMPLE": Message("WINDOW_RTO_SAMPLE", 1, "OUT", "temporisateur : %lld us (aller-retour du message %u : %lld us, lisse %lld us, ecart %lld us)\n"),
    "WINDOW_RTO_BACKOFF": Message("WINDOW_RTO_BACKOFF", 1, "OUT", "temporisateur : %lld us (double apres expiration)\n"),
    "WINDOW_RTO_PROGRESS": Message("WINDOW_RTO_PROGRESS", 1, "OUT", "temporisateur : %lld us (fin du doublement, message %u acquitte)\n"),
    "WINDOW_ACK_CUMULATIVE": Message("WINDOW_ACK_CUMULATIVE", 0, "OUT", "Ack cumulatif recu jusqu'a %u\n"),
    "WINDOW_ACK_SELECTIVE": Message("WINDOW_ACK_SELECTIVE", 0, "OUT", "Ack recu pour le message %u\n"),
    "WINDOW_ACK_REPEAT": Message("WINDOW_ACK_REPEAT", 0, "OUT", "Ack duplique recu (%u), ignore\n"),
    "WINDOW_ACK_OUTSIDE": Message("WINDOW_ACK_OUTSIDE", 0, "OUT", "Ack hors fenetre recu (%u), ignore\n"),
    "WINDOW_THREAD_START": Message("WINDOW_THREAD_START", 0, "OUT", "demarrage du thread des acquittements\n"),
    "WINDOW_THREAD_FAILED": Message("WINDOW_THREAD_FAILED", 0, "OUT", "creation du thread des acquittements impossible\n"),
    "WINDOW_THREAD_END": Message("WINDOW_THREAD_END", 0, "OUT", "fin du thread des acquittements\n"),
    "WINDOW_CLOSE_WAIT": Message("WINDOW_CLOSE_WAIT", 0, "OUT", "fermeture : attente de l'acquittement de %u message(s)\n"),
    "WINDOW_CLOSE_GAVE_UP": Message("WINDOW_CLOSE_GAVE_UP", 0, "OUT", "fermeture abandonnee apres %d expirations sans ack, %u message(s) non acquitte(s)\n"),
    "WINDOW_CLOSE_DONE": Message("WINDOW_CLOSE_DONE", 0, "OUT", "fermeture : tous les messages sont acquittes\n"),
    "WINDOW_DELIVER_KEPT": Message("WINDOW_DELIVER_KEPT", 0, "OUT", "message %u garde, livre dans l'ordre\n"),
    "WINDOW_DATA_KEPT": Message("WINDOW_DATA_KEPT", 0, "OUT", "PDU data hors sequence recu (garde), %u attendu\n"),
    "WINDOW_DATA_DISCARDED": Message("WINDOW_DATA_DISCARDED", 0, "OUT", "PDU data hors sequence recu (jete), %u attendu\n"),
    "WINDOW_DATA_OUTSIDE": Message("WINDOW_DATA_OUTSIDE", 0, "OUT", "PDU data hors fenetre recu (ignore), %u attendu\n"),
    "PDU_OPEN": Message("PDU_OPEN", 1, "OUT", "------------------------------------------\n%s\n"),
    "PDU_ACK_FLAG": Message("PDU_ACK_FLAG", 1, "OUT", "ACK Flag: %d\n"),
    "PDU_FIN_FLAG": Message("PDU_FIN_FLAG", 1, "OUT", "FIN Flag: %d\n"),
    "PDU_SYN_FLAG": Message("PDU_SYN_FLAG", 1, "OUT", "SYN Flag: %d\n"),
    "PDU_SOURCE_PORT": Message("PDU_SOURCE_PORT", 1, "OUT", "Source Port: %hu\n"),
    "PDU_DEST_PORT": Message("PDU_DEST_PORT", 1, "OUT", "Destination Port: %hu\n"),
    "PDU_SEQ_NUM": Message("PDU_SEQ_NUM", 1, "OUT", "Sequence Number: %u\n"),
    "PDU_ACK_NUM": Message("PDU_ACK_NUM", 1, "OUT", "Acknowledgment Number: %u\n"),
    "PDU_SIZE": Message("PDU_SIZE", 1, "OUT", "Payload Size: %d\n"),
    "PDU_DATA": Message("PDU_DATA", 1, "OUT", "Payload Data: %.*s\n"),
    "PDU_NO_DATA": Message("PDU_NO_DATA", 1, "OUT", "Payload Data is NULL\n"),
    "SOCKET_OPEN": Message("SOCKET_OPEN", 1, "OUT", "----------------------------------\n%s\n"),
    "SOCKET_FD": Message("SOCKET_FD", 1, "OUT", "Socket File Descriptor: %d\n"),
    "SOCKET_STATE": Message("SOCKET_STATE", 1, "OUT", "Socket Protocol State: %s\n"),
    "SOCKET_IP": Message("SOCKET_IP", 1, "OUT", "Socket Address IP: %.*s\n"),
    "SOCKET_PORT": Message("SOCKET_PORT", 1, "OUT", "Socket Address Port: %hu\n"),
    "SOCKET_REMOTE_IP": Message("SOCKET_REMOTE_IP", 1, "OUT", "Remote Address IP: %.*s\n"),
    "SOCKET_REMOTE_PORT": Message("SOCKET_REMOTE_PORT", 1, "OUT", "Remote Address Port: %hu\n"),
    "SOCKET_SEQ_LOC": Message("SOCKET_SEQ_LOC", 1, "OUT", "Local Sequence Number: %d\n"),
    "SOCKET_SEQ_DIST": Message("SOCKET_SEQ_DIST", 1, "OUT", "Remote Sequence Number: %d\n"),
    "ADDR_OPEN": Message("ADDR_OPEN", 0, "OUT", "----------------------------------\n"),
    "ADDR_TITLE": Message("ADDR_TITLE", 1, "OUT", "%s\n"),
    "ADDR_IP": Message("ADDR_IP", 1, "OUT", "IP Address: %.*s\n"),
    "ADDR_PORT": Message("ADDR_PORT", 1, "OUT", "Port: %hu\n"),
    "BLOCK_CLOSE": Message("BLOCK_CLOSE", 1, "OUT", "----------------------------------\n"),
    "APP_SOCKET_FAILED": Message("APP_SOCKET_FAILED", 0, "OUT", "[VORNE] Erreur a la creation du socket BREL!\n"),
    "APP_SOCKET_OK": Message("APP_SOCKET_OK", 0, "OUT", "[VORNE] Creation du socket BREL: OK\n"),
    "APP_FAILURE_CAUSE": Message("APP_FAILURE_CAUSE", 0, "ERR", "%s\n"),
    "APP_CONNECT_FAILED": Message("APP_CONNECT_FAILED", 0, "OUT", "[VORNE] Erreur a la connexion du socket BREL!\n"),
    "APP_CONNECT_OK": Message("APP_CONNECT_OK", 0, "OUT", "[VORNE] Connexion du socket BREL: OK\n"),
    "APP_ENTER_MESSAGES": Message("APP_ENTER_MESSAGES", 0, "OUT", "[VORNE] Entrez vos message a envoyer, CTRL+D pour quitter\n"),
    "APP_SEND_SIZE": Message("APP_SEND_SIZE", 0, "OUT", "[VORNE] Appel de brel_send avec un message de taille : %lu\n"),
    "APP_SEND_RESULT": Message("APP_SEND_RESULT", 0, "OUT", "[VORNE] Appel de brel_send valeur de retour : %d\n"),
    "APP_INPUT_ERROR": Message("APP_INPUT_ERROR", 0, "ERR", "read standard input: %s\n"),
    "APP_NOT_HANDED_OVER": Message("APP_NOT_HANDED_OVER", 0, "ERR", "%d of %d lines not handed over (brel_send gave -1)%s\n"),
    "APP_CLOSE_GAVE_UP": Message("APP_CLOSE_GAVE_UP", 0, "ERR", "the close gave up before every line sent was acknowledged\n"),
    "APP_BIND_FAILED": Message("APP_BIND_FAILED", 0, "OUT", "[VORNE] Erreur lors du bind du socket BREL!\n"),
    "APP_BIND_OK": Message("APP_BIND_OK", 0, "OUT", "[VORNE] Bind du socket BREL: OK\n"),
    "APP_ACCEPT_FAILED": Message("APP_ACCEPT_FAILED", 0, "OUT", "[VORNE] Erreur lors de l'accept sur le socket BREL!\n"),
    "APP_ACCEPT_OK": Message("APP_ACCEPT_OK", 0, "OUT", "[VORNE] Accept sur le socket BREL: OK\n"),
    "APP_CTRL_C": Message("APP_CTRL_C", 0, "OUT", "[VORNE] Appuyez sur CTRL+C pour quitter ...\n"),
    "APP_WAIT_DATA": Message("APP_WAIT_DATA", 0, "OUT", "[VORNE] Attente d'une donnee, appel de brel_recv ...\n"),
    "APP_RECEIVED_SIZE": Message("APP_RECEIVED_SIZE", 0, "OUT", "[VORNE] Reception d'un message de taille : %d\n"),
    "APP_RECEIVED_TEXT": Message("APP_RECEIVED_TEXT", 0, "OUT", "[VORNE] Message Recu : %.*s"),
}

TEXTS = {
    "TITLE_NONE": "",
    "TITLE_SOCKET_STATE": "état du socket",
    "TITLE_SOCKET_STATE_NOW": "l'état du socket",
    "TITLE_ACCEPTING": "état du socket en attendant l'établissement de connection",
    "TITLE_ACCEPTED": "État du socket aprés la connection :",
    "TITLE_CONNECTED": "État du socket aprés l'établissement de la connection :",
    "TITLE_ACKED": "État du socket aprés la reception du ack",
    "TITLE_SYN_MADE": "creation du pdu SYN:",
    "TITLE_SYN_TO": "envoi du pdu SYN vers l'adresse :",
    "TITLE_SYN_ACK_MADE": "Construction du Pdu SYN ACK : \n",
    "TITLE_SYN_ACK_TO": "Envoi du PDU SYN ACK à l'adresse:",
    "TITLE_SYN_ACK_AGAIN": "renvoi du pdu syn ack",
    "TITLE_SYN_ACK_AGAIN_TO": "a l'adresse",
    "TITLE_RECEIVED": "pdu reçu :",
    "TITLE_DISPATCHED": "pdu reçu",
    "TITLE_ACK_MADE": "creation du pdu ACK:",
    "TITLE_ACK_TO": "envoi du pdu ACK vers l'adresse :",
    "TITLE_ACK_AGAIN": "recreation du pdu ACK:",
    "TITLE_ACK_AGAIN_TO": "renvoi du pdu ACK vers l'adresse :",
    "TITLE_DATA_MADE": "creation du pdu data:",
    "TITLE_DATA_TO": "envoi du pdu data vers l'adresse :",
    "TITLE_DATA_AGAIN": "renvoi du pdu data:",
    "CAUSE_LOCK": "erreur lock mutex",
    "CAUSE_UNLOCK": "erreur unlock mutex",
    "CAUSE_CLOSE_GAVE_UP_TOO": "; the close gave up before the others were all acknowledged",
}

_CONVERSION = re.compile(r"%(\.\*)?(?:ll|[hlz])?([dus])")


def _without_end(text):
    return text[:-1] if text.endswith("\n") else text


def line(name, *values):
    """The line a message writes with these values, without its end."""
    text = MESSAGES[name].text
    if values:
        text = _CONVERSION.sub(lambda m: "%" + (m.group(1) or "") + m.group(2),
                               text) % values
    return _without_end(text)


def prefix(name):
    """The message's text up to its first value (its whole line when it
    prints none): what a line it wrote starts with."""
    text = _without_end(MESSAGES[name].text)
    m = _CONVERSION.search(text)
    return text if m is None else text[:m.start()]


def title(name):
    """A block's title as the block's second line shows it (a title that
    ends with a line end of its own adds an empty line after it)."""
    return TEXTS[name].split("\n")[0]


def pattern(name):
    """A regular expression matching the message's line (without its end);
    each value it prints is a group."""
    text = _without_end(MESSAGES[name].text)
    out, at = "^", 0
    for m in _CONVERSION.finditer(text):
        out += re.escape(text[at:m.start()])
        out += "(.*)" if m.group(2) == "s" else r"(-?\d+)"
        at = m.end()
    return re.compile(out + re.escape(text[at:]) + "$")


def match(name, text):
    """The values of a line written by the message, or None."""
    m = pattern(name).match(text)
    return None if m is None else m.groups()


def count(names, path, anywhere=False):
    """How many lines of the file at path the named messages wrote (NUL bytes
    left out); with anywhere, lines that hold one of their texts anywhere
    (a line glued after one written without its end)."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace").replace("\0", "")
    found = [pattern(n).pattern.lstrip("^").rstrip("$") if anywhere
             else pattern(n).pattern for n in names]
    found = [re.compile(p) for p in found]
    return sum(1 for row in text.split("\n")
               if any(p.search(row) for p in found))


def basic_regex(names, anywhere=False):
    """A basic regular expression (grep's) matching a line the named
    messages wrote, the whole line unless anywhere: each number it prints
    as digits, each text as anything."""
    def one(name):
        text = _without_end(MESSAGES[name].text)
        out, at = "", 0
        for m in _CONVERSION.finditer(text):
            out += re.sub(r"([.\[\]*^$\\])", r"\\\1", text[at:m.start()])
            out += ".*" if m.group(2) == "s" else "-\\{0,1\\}[0-9][0-9]*"
            at = m.end()
        return out + re.sub(r"([.\[\]*^$\\])", r"\\\1", text[at:])
    body = "\\|".join(one(n) for n in names)
    if len(names) > 1:
        body = "\\(" + body + "\\)"
    return body if anywhere else "^" + body + "$"


if __name__ == "__main__":
    # For the shell, in one call: brel_messages.py regexes 'KEY=[~]NAME...'...
    # prints "[KEY]=REGEX" for each, quoted for bash, for a declare -A; a
    # leading ~ matches inside a line too. brel_messages.py prefixes
    # VAR=NAME... prints "VAR=PREFIX" for each, quoted for bash, for an eval.
    import shlex
    import sys
    usage = ("usage: brel_messages.py regexes 'KEY=[~]NAME...'... | "
             "prefixes VAR=NAME...")
    if len(sys.argv) < 2 or sys.argv[1] not in ("regexes", "prefixes"):
        sys.exit(usage)
    for request in sys.argv[2:]:
        key, _, names = request.partition("=")
        if sys.argv[1] == "prefixes":
            if not key.isidentifier() or names not in MESSAGES:
                sys.exit(usage)
            print(f"{key}={shlex.quote(prefix(names))}")
            continue
        anywhere = names.startswith("~")
        regex = basic_regex(names.lstrip("~").split(), anywhere)
        print(f"[{shlex.quote(key)}]={shlex.quote(regex)}")
