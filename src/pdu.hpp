// The floor every level builds on: making a PDU, the one acknowledgement
// send, the one-bit sequence numbers of levels 2 to 4 and the receive record
// of the stop-and-wait waits. Any thread; nothing here keeps state.
#pragma once

#include <cstdint>

#include "api/brel_core.hpp"
#include "config.hpp"
#include "messages/messages.hpp"
#include "socket_table.hpp"

void set_brel_pdu(brel_pdu* pdu, uint16_t source_port, uint16_t dest_port,
                  uint32_t seq_num, uint32_t ack_num, uint8_t syn, uint8_t ack,
                  uint8_t fin, char* data, int32_t size);

// The data PDU of socket s numbered seq, carrying the size bytes at data
// (pointed to, not copied).
brel_pdu data_pdu(const enhanced_socket& s, uint32_t seq, char* data,
                  int32_t size);

// The first send of a message at every level: the data PDU's block and its
// address block, the PDU to socket s's peer, then the line that says it
// left. IP_send's result.
int send_data(const enhanced_socket& s, const brel_pdu& pdu);

// Sends socket s's acknowledgement numbered ack_num to addr, with its PDU
// block and its address block under the given titles.
void send_ack(const enhanced_socket& s, uint32_t ack_num, brel_sock_addr addr,
              Text pdu_title, Text addr_title);

// Next value of a one-bit sequence number.
inline int8_t toggle(int8_t bit) { return static_cast<int8_t>((bit + 1) % 2); }

// A sequence bit as carried in a 32-bit field (widened with its sign).
inline uint32_t widen(int8_t bit) {
  return static_cast<uint32_t>(static_cast<int32_t>(bit));
}

// A SYN or SYN-ACK sets the peer's sequence bit from its seq_num: any other
// value than 0 or 1 is no bit, and such a PDU is refused.
inline bool is_bit(uint32_t seq_num) { return seq_num <= 1; }

// A received sequence number that is_bit took, as a sequence bit.
inline int8_t as_bit(uint32_t seq_num) { return static_cast<int8_t>(seq_num); }

// The receive record of brel_connect and the stop-and-wait send: a payload
// area of 64 bytes offered to the first reception; each reception leaves the
// size of what it got as the capacity of the next, as the core defines.
struct ReceiveRecord {
  char area[64];
  brel_pdu pdu{};
  brel_sock_addr from{};

  ReceiveRecord() {
    pdu.payload.data = area;
    pdu.payload.size = sizeof area;
  }
  ReceiveRecord(const ReceiveRecord&) = delete;
  ReceiveRecord& operator=(const ReceiveRecord&) = delete;

  // One wait of at most timeout ms; false when nothing came (or the link
  // failed).
  bool poll() { return IP_recv(&pdu, &from, timeout) != -1; }
};
