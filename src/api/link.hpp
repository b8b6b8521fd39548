// The link: the one place that decides the fate of every outgoing datagram
// (sent, dropped, duplicated, corrupted, delayed), with the loss generator,
// the counters and the script a process takes from BREL_LINK.
//
// Threads: link_send is called by whichever thread sends (the client's one
// thread; the server's reception thread and its SYN-ACK resenders); its
// counters and its delay queue are kept under one mutex. A delayed datagram
// is handed to the socket by whichever thread is waiting when it falls due,
// in any wait of the clock (api/clock.hpp: the pause, the receive's wait, the
// window levels' acknowledgement thread), with which the link registers its
// delay timer.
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
#include "api/clock.hpp"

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

// Where the datagrams the link lets through are written (the core's send
// to its peer, set by initialize_components before link_start): returns
// the bytes sent or -1. Without one, nothing is sent and full_send gives -1.
using link_output = int (*)(const char* bytes, int size);
void link_set_output(link_output out);

// The loss decision for one draw of rand() at the given rate: true (drop) when
// draw <= round(rate / 100 * 2147483647); a rate above 100 counts as 100.
bool loss_drops(int draw, unsigned short rate);

// Sets the link's script in process, as BREL_LINK would: a test says which
// datagram it loses ("drop data#2") instead of seeding the generator.
// Returns false with *error set (as parse_link_script) when the text cannot
// be read, changing nothing. Call it before the core starts, or while no
// other thread sends; BREL_LINK is not read afterwards.
bool link_script(const std::string& text, std::string* error);

// Reads BREL_LINK once (later calls do nothing). Unset or empty: nothing
// changes. A script that cannot be read ends the process with status 1 and
// "BREL_LINK: at POS: expected ..., found '...'" on standard error.
// Called by initialize_components before the socket is opened.
void link_start();

// The kind of a PDU as its header's SYN and ACK flags make it.
LinkKind link_kind(const brel_header& header);

// Hands one PDU to the link, which writes it as a datagram (the wire codec)
// and decides its fate. Without a script: brel_core_send. With one: its
// rules; the bytes may be changed (corrupt). Returns the send's result, the
// datagram's size for a dropped or delayed one, or -1 when no memory can be
// had for the datagram (nothing drawn, counted or sent).
int link_send(const brel_pdu& pdu);

// Hands the delayed datagrams that are due to the socket (what the clock's
// waits do when the delay timer fires); nothing without a delay rule.
void link_send_due();
