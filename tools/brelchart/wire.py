"""The bytes a datagram carried, rebuilt from the header fields its sender
traced: the 15-byte header in the host's byte order (x86: little-endian)
and the payload, the message's bytes and its closing NUL.

    offset  0       2       4               8              12  13  14  15
           | sport | dport |    seq_num    |    ack_num    |syn|ack|fin| data

Called from the tool's one thread.
"""

import struct

HEADER = struct.Struct("<HHIIBBB")  # 15 bytes, no padding
assert HEADER.size == 15


def header_bytes(pdu):
    return HEADER.pack(pdu["Source Port"], pdu["Destination Port"],
                       pdu["Sequence Number"], pdu["Acknowledgment Number"],
                       pdu["SYN Flag"], pdu["ACK Flag"], pdu["FIN Flag"])


def payload_bytes(pdu, text=None):
    """The payload: the text's bytes, then NULs up to the size traced."""
    size = pdu["Payload Size"]
    if size <= 0:
        return b""
    raw = (text if text is not None else pdu.get("text") or "").encode(
        "utf-8")
    return (raw + b"\0" * size)[:size]

