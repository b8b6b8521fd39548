// The link: the one place that decides the fate of every outgoing datagram
// (sent, dropped, duplicated, corrupted, delayed), with the loss generator,
// the counters and the script a process takes from BREL_LINK (its grammar:
// link_script.hpp). It decides on the PDU; the wire codec writes the
// datagram of each copy that leaves, straight to the output the core gives.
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
// The rules naming one datagram combine: a drop wins over the others; each
// dup adds a copy; corrupt rules corrupt it once; the delays add up (600000
// ms at most) and every copy is held as long. A corrupt naming a datagram
// without payload (any#N on an acknowledgement) leaves it as it is. The
// delay queue holds link_delay_queue datagrams at most (config.hpp): a copy
// beyond is lost, with a line saying so. With a script, the generator drops
// nothing unless a loss rule says so, and draws only then, first, for every
// datagram: the scripted rules never shift its sequence. Unscripted, the
// generator draws once for every datagram at loss_rate (config.hpp).
#pragma once

#include <string>

#include "api/link_script.hpp"
#include "api/wire.hpp"
#include "brel_types.hpp"

// Where the datagrams the link lets through are written (the core's send
// to its peer, set by initialize_components before link_start). Without
// one, nothing is sent and link_send gives -1 for a datagram it lets
// through.
void link_set_output(datagram_output out);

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

// Hands one PDU to the link, which decides its fate (unscripted: one draw
// of the generator; scripted: the rules, which may also change its payload's
// first byte) and has the wire codec write each copy that leaves to the
// output. Returns the output's result for the PDU's own copy, the datagram's
// size (header and payload) for a dropped or delayed one, or -1 when no
// memory can be had for the datagram (then nothing of it is sent).
int link_send(const brel_pdu& pdu);

// Hands the delayed datagrams that are due to the socket (what the clock's
// waits do when the delay timer fires); nothing without a delay rule.
void link_send_due();
