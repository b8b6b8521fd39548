// The wire format, in one place: the header's named offsets and the codec
// that every other piece of code (the core's send and receive, the link's
// view of a datagram, the tests) goes through. Plain functions of bytes;
// any thread.
//
//   offset  0       2       4               8              12  13  14  15
//          +-------+-------+---------------+---------------+---+---+---+-----
//          | sport | dport |    seq_num    |    ack_num    |syn|ack|fin| data
//          +-------+-------+---------------+---------------+---+---+---+-----
//
// Fields in the host's byte order, no padding; the payload length is the
// datagram length minus 15.
#pragma once

#include "api/brel_core.hpp"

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
