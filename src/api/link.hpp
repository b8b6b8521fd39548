// The link: the one place that decides the fate of every outgoing datagram
// (sent, dropped, duplicated, corrupted, delayed), with the loss generator,
// the counters and the script a process takes from BREL_LINK.
//
// Threads: link_send is called by whichever thread sends (the client's one
// thread; the server's reception thread and its SYN-ACK resenders); its
// counters and its delay queue are kept under one mutex. A delayed datagram
// is handed to the socket by whichever thread is waiting when it falls due:
// in the pause (link_sleep_us), in the receive's wait (link_wait_readable),
// or in a wait of its own on link_delay_fd (the window levels' acknowledgement
// thread).
// No thread of its own: a datagram still queued when the process ends is
// lost.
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
// names a datagram once, however many of its ranges hold it. The rules
// naming one datagram combine: a drop wins over the others; each dup adds a
// copy; corrupt rules corrupt it once; the delays add up (600000 ms at most)
// and every copy is held as long. A corrupt naming a datagram without
// payload (any#N on an acknowledgement) leaves it as it is. The delay queue
// holds link_delay_queue datagrams at most: a copy beyond is lost, with a
// line saying so. With a script, the generator drops nothing unless a loss
// rule says so, and draws only then, first, for every datagram: the
// scripted rules never shift its sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/brel_core.hpp"

enum class LinkKind : uint8_t { DATA, ACK, SYN, SYNACK, ANY };
enum class LinkAction : uint8_t { DROP, DUP, CORRUPT, DELAY };

// The longest delay, of one rule and of the rules on one datagram together.
constexpr int LINK_MAX_DELAY_MS = 600000;

// Datagrams the delay queue holds at most (build value BREL_DELAY_QUEUE).
extern unsigned int link_delay_queue;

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

// Reads BREL_LINK once (later calls do nothing). Unset or empty: nothing
// changes. A script that cannot be read ends the process with status 1 and
// "BREL_LINK: at POS: expected ..., found '...'" on standard error.
// Called by initialize_components before the socket is opened.
void link_start();

// The kind of a datagram as its header's SYN and ACK flags make it.
LinkKind link_kind(const brel_payload& datagram);

// Hands one whole datagram (header and payload) to the link. Without a
// script: brel_core_send. With one: its rules; the bytes may be changed
// (corrupt). Returns the send's result, buff.size for a dropped or delayed
// datagram.
int link_send(brel_payload datagram);

// Waits at most ns (below 0: without end) for fd to become readable, handing
// the delayed datagrams to the socket as they fall due. 1 readable, 0 the
// wait ended without (time-out or signal), -1 failure. Without a delay rule
// it is one ppoll on fd, and an endless wait returns 1 at once, leaving the
// waiting to the read that follows.
int link_wait_readable(int fd, long long ns);

// Sleeps us microseconds, a signal not cutting it short, handing the
// delayed datagrams to the socket as they fall due.
void link_sleep_us(long long us);

// For a thread that waits on several descriptors: one that becomes readable
// when a delayed datagram falls due (-1 without a delay rule, which poll
// ignores); link_send_due then hands the due datagrams to the socket.
int link_delay_fd();
void link_send_due();
