// The link's control channel: rules sent to a running link (by brel-lab's
// buttons and rule box) while the programs run.
//
// BREL_LINK_CONTROL=PATH makes the process bind a Unix datagram socket at
// PATH. Each datagram sent to it holds rules in the link script's grammar,
// where a target may also be "next KIND": the next datagram of that kind
// handed to the link after the rule came (drop next ack; delay next data
// 300; dup next synack; corrupt next data; loss 30; loss 0); the same rule
// sent twice names the next two. Each datagram
// is answered to its sender: "ok", or "refused: " and the parser's message;
// a refused datagram changes nothing and the channel stays open.
//
// Threads: one reader thread of its own (started by link_control_start,
// only when the variable is set) waits on the socket, parses and answers
// at once, and leaves the accepted rules in a queue; link_control_take,
// called by the link under its mutex before it decides a datagram's fate,
// takes them without blocking. With the variable unset or empty nothing
// is opened, started or called.
#pragma once

#include <cstdint>
#include <string>

#include "api/link_script.hpp"

// Reads one control message. Returns true and fills *rules (a rule naming
// "next KIND" has no ranges), or false with *error set to the script
// parser's "at POS: expected ..., found '...'". One line end at the end is
// allowed.
bool parse_link_control(const std::string& text, LinkScript* rules,
                        std::string* error);

// Reads BREL_LINK_CONTROL. Unset or empty: returns false and does nothing
// else. Set: binds the socket, starts the reader and returns true; a socket
// that cannot be bound ends the process with status 1 and
// "BREL_LINK_CONTROL: PATH: reason" on standard error. Called once, by
// link_start, before any other thread exists.
bool link_control_start();

// Moves the rules that came since the last call into *script: a "next"
// rule gets the number the next datagram of its kind will have
// (counts[kind] + 1, counts as the link keeps them), or the one after the
// datagram an earlier "next" rule of the same action still waits for (two
// "drop next ack" lose the next two ACKs); a loss rule sets
// *loss_rate, a seed rule seeds the generator. Does nothing, without a
// lock, when no rule came. REQUIRES: the link's mutex held.
void link_control_take(LinkScript* script, const uint64_t* counts,
                       unsigned short* loss_rate);
