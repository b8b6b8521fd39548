// What the link's tests (the script's and the control channel's) share: the
// lines the link writes, a parsed script told in one line, the datagrams
// they hand to a client core's link and the bytes the fake server expects
// of each (a data PDU, an ACK, a SYN or a SYN-ACK from UDP port 13488 to
// 13487, numbered as the test says). Header only; the calling test's
// thread sends.
#pragma once

#include <cstdint>
#include <string>

#include "api/brel_core.hpp"
#include "api/link_script.hpp"
#include "support/fake_peer.hpp"

inline const std::string kDrop = "[BREL-CORE] Perte du paquet";
inline const std::string kDup = "[BREL-CORE] Paquet duplique (lien scripte)";
inline const std::string kCorrupt =
    "[BREL-CORE] Paquet corrompu (lien scripte)";
inline const std::string kDelayedSent = "[BREL-CORE] Envoi du paquet retarde";

// A parsed script in one line: "loss=P seed=N | action kind RANGES [ms]",
// RANGES "lo-hi,..." or, for a control channel's rule, "next".
inline std::string describe(const LinkScript& s) {
  static const char* const actions[] = {"drop", "dup", "corrupt", "delay"};
  static const char* const kinds[] = {"data", "ack", "syn", "synack", "any"};
  std::string out = s.has_loss ? "loss=" + std::to_string(s.loss) : "-";
  out += s.has_seed ? " seed=" + std::to_string(s.seed) : " -";
  for (const LinkRule& r : s.rules) {
    out += std::string(" | ") + actions[static_cast<int>(r.action)] + " " +
           kinds[static_cast<int>(r.kind)] + " ";
    if (r.ranges.empty()) out += "next";
    for (size_t i = 0; i < r.ranges.size(); ++i) {
      if (i > 0) out += ",";
      out += std::to_string(r.ranges[i].first) + "-" +
             std::to_string(r.ranges[i].second);
    }
    if (r.action == LinkAction::DELAY) out += " " + std::to_string(r.delay_ms);
  }
  return out;
}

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
