// The records, states and constants of BREL's public interface, apart from
// its operations (brel.hpp): the link core and the engine's lower rooms use
// them without depending on the operations.
#pragma once

#include <cstdint>

// The value of a sequence or acknowledgement number that is not in use (all
// 32 bits set): the ack_num of a data PDU or a SYN, the seq_num of an ACK.
constexpr uint32_t BREL_NO_NUMBER = 4294967295U;

// The size of the address text "localhost" with its terminating NUL, as the
// programs and the core give it in ip_addr_size.
constexpr int32_t BREL_LOCALHOST_SIZE = 10;

// Size of the header that opens every datagram (its fields and offsets are
// the wire codec's).
constexpr int BREL_HEADER_SIZE = 15;

// The largest message: the payload of a 1500-byte datagram (its 15-byte
// header and the message), what a server's reception thread takes whole.
constexpr int BREL_MAX_MESSAGE = 1485;

// Any value other than SERVER takes the client roles.
enum start_mode : int { CLIENT = 0, SERVER = 1 };

enum protocol_state {
  IDLE = 0,
  CLOSED = 1,
  SYN_SENT = 2,
  SYN_RECEIVED = 3,
  ESTABLISHED = 4,
  CLOSING = 5,  // never set: a close goes from ESTABLISHED to CLOSED at once
  ACCEPTING = 6,
  WAITING = 7
};

// A BREL address. ip_addr is not owned; ip_addr_size counts its terminating
// NUL ("localhost" -> 10).
struct brel_sock_addr {
  const char* ip_addr;
  int32_t ip_addr_size;
  uint16_t port;
};

struct brel_sock {
  int32_t fd;
  protocol_state state;
  brel_sock_addr addr;
};

struct brel_payload {
  char* data;
  int32_t size;
};

// A raw datagram held in memory.
struct ip_payload {
  char* data;
  int32_t size;
};

struct brel_header {
  uint16_t source_port;
  uint16_t dest_port;
  uint32_t seq_num;
  uint32_t ack_num;
  uint8_t syn;
  uint8_t ack;
  uint8_t fin;
};

struct brel_pdu {
  brel_header header;
  brel_payload payload;
};
