// The link script's grammar: the rules BREL_LINK (and the link's control
// channel) give the link, read into a LinkScript. Plain functions of text;
// any thread. The link (link.hpp) carries the rules out.
//
// Script (rules separated by ';', blanks ignored between words, an empty
// rule allowed):
//   loss P              P % of the datagrams dropped by the generator (0-100)
//   seed N              srand(N) before the first draw
//   drop KIND#NS        the NS-th datagrams of KIND not sent
//   dup KIND#NS         sent twice, back to back
//   corrupt KIND#NS     lowest bit of the payload's first byte flipped
//   delay KIND#NS MS    handed to the socket MS ms later (0-600000)
//   KIND: data, ack, syn, synack, any (corrupt: data or any, the others have
//   no payload)    NS: N | N-M | a list of them (N,M-P); KIND#NS is one word
// loss and seed may each be given once. N counts from 1 the datagrams of
// that kind handed to the link (any: all of them), so a retransmission
// counts; the copies a dup adds are the link's own and do not count. A rule
// names a datagram once, however many of its ranges hold it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class LinkKind : uint8_t { DATA, ACK, SYN, SYNACK, ANY };
enum class LinkAction : uint8_t { DROP, DUP, CORRUPT, DELAY };

// The longest delay, of one rule and of the rules on one datagram together.
constexpr int LINK_MAX_DELAY_MS = 600000;

struct LinkRule {
  LinkAction action;
  LinkKind kind;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // inclusive, from 1
  int delay_ms;
};

struct LinkScript {
  bool has_loss = false;
  unsigned short loss = 0;
  bool has_seed = false;
  unsigned int seed = 0;
  std::vector<LinkRule> rules;
};

// Reads a script. Returns true and fills *script, or false with *error set
// to "at POS: expected ..., found '...'" (POS from 1).
bool parse_link_script(const std::string& text, LinkScript* script,
                       std::string* error);
