// The wire format, in one place: the header's named offsets and the codec
// that every other piece of code (the core's receive, the link's send, the
// tests) goes through, and the last step of every send: the datagram
// written and handed to the output. Plain functions of bytes; any thread.
//
//   offset  0       2       4               8              12  13  14  15
//          +-------+-------+---------------+---------------+---+---+---+-----
//          | sport | dport |    seq_num    |    ack_num    |syn|ack|fin| data
//          +-------+-------+---------------+---------------+---+---+---+-----
//
// Fields in the host's byte order, no padding; the payload length is the
// datagram length minus 15.
#pragma once

#include "brel_types.hpp"

constexpr int WIRE_SOURCE_PORT = 0;
constexpr int WIRE_DEST_PORT = 2;
constexpr int WIRE_SEQ_NUM = 4;
constexpr int WIRE_ACK_NUM = 8;
constexpr int WIRE_SYN = 12;
constexpr int WIRE_ACK = 13;
constexpr int WIRE_FIN = 14;
static_assert(WIRE_FIN + 1 == BREL_HEADER_SIZE);

// Writes h into the first BREL_HEADER_SIZE bytes of out.
void wire_write_header(char* out, const brel_header& h);
// Reads the header from the first BREL_HEADER_SIZE bytes of in.
brel_header wire_read_header(const char* in);

// The datagram of pk in a new buffer of pk.payload.size + BREL_HEADER_SIZE
// bytes, owned by the caller (free()); {nullptr, -1} when no memory can be
// had. (The core's face declares it too, for programs on the installed
// library.)
brel_payload get_full_stream(brel_pdu pk);

// Where a datagram goes once written (the core's send to its peer): returns
// the bytes sent or -1.
using datagram_output = int (*)(const char* bytes, int size);

// Writes pk as one datagram and hands it to out: out's result, or -1 when no
// memory can be had for the datagram (nothing handed over). A payload of
// BREL_MAX_MESSAGE bytes at most needs no memory: only a longer one can
// give -1.
int wire_send(const brel_pdu& pk, datagram_output out);
