// The datagrams of a connection between the client (its socket is never
// bound, so its PDUs leave from BREL port 0) and a server on BREL port 1234,
// as a fake peer sends or expects them.
#pragma once

#include <cstdint>
#include <string>

#include "support/fake_peer.hpp"

inline constexpr uint16_t kClientPdusServerPort = 1234;

inline Bytes data_pdu(uint32_t seq, const std::string& payload) {
  return pdu_bytes(0, kClientPdusServerPort, seq, BREL_NO_NUMBER, 0, 0, 0,
                   payload);
}
inline Bytes server_ack(uint32_t ack_num) {
  return pdu_bytes(kClientPdusServerPort, 0, BREL_NO_NUMBER, ack_num, 0, 1);
}
inline Bytes client_ack(uint32_t ack_num) {
  return pdu_bytes(0, kClientPdusServerPort, BREL_NO_NUMBER, ack_num, 0, 1);
}
inline Bytes syn_ack(uint32_t seq, uint32_t ack_num) {
  return pdu_bytes(kClientPdusServerPort, 0, seq, ack_num, 1, 1);
}
