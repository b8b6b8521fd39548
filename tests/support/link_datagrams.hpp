// The datagrams the link tests hand to a client core's link, and the bytes
// the fake server expects of each: a data PDU, an ACK, a SYN or a SYN-ACK
// from UDP port 13488 to 13487, numbered as the test says. Header only;
// the calling test's thread sends.
#pragma once

#include <cstdint>
#include <string>

#include "api/brel_core.hpp"
#include "support/fake_peer.hpp"

struct Datagram {
  uint8_t syn;
  uint8_t ack;
  uint32_t seq;
  std::string payload;
};
inline Datagram D(uint32_t seq, const std::string& text) {
  return {0, 0, seq, text};
}
inline Datagram A(uint32_t seq) { return {0, 1, seq, ""}; }
inline Datagram S() { return {1, 0, 0, ""}; }
inline Datagram SA() { return {1, 1, 0, ""}; }

inline Bytes bytes_of(const Datagram& d) {
  return pdu_bytes(13488, 13487, d.seq, 0, d.syn, d.ack, 0, d.payload);
}

// Hands d to the link through IP_send: its result.
inline int send(const Datagram& d) {
  std::string text = d.payload;
  brel_pdu pdu{{13488, 13487, d.seq, 0, d.syn, d.ack, 0},
               {text.data(), static_cast<int32_t>(text.size())}};
  return IP_send(pdu, {});
}
