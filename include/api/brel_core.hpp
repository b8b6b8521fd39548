// The link emulation core's face: one UDP socket per process on a fixed port
// pair of the loopback interface, the send through the link and the receive,
// the server's reception thread and the delivery queue between that thread
// and the application (src/api/brel_core.cpp). The rooms below it have faces
// of their own beside their sources: the link (src/api/link.hpp) and the wire
// codec (src/api/wire.hpp); this header names only what a program built on
// the installed library calls.
#pragma once

#include <cstdint>

#include "brel_types.hpp"

// Fixed UDP ports: a server process binds the first, a client the second; each
// sends only to the other.
constexpr uint16_t BREL_SERVER_UDP_PORT = 13487;
constexpr uint16_t BREL_CLIENT_UDP_PORT = 13488;

// Starts the core in mode (first successful call only; later calls change
// nothing). Returns 1 when the core runs, -1 when this call failed. The
// socket never takes descriptor 0, 1 or 2 and is closed on exec.
int initialize_components(start_mode mode);
// Why the last call of initialize_components that gave -1 failed, as one
// line without its end: the step and the system's error text, for example
// "bind UDP port 13488: Address already in use". "" before any failure and
// after a start-up that succeeded.
const char* initialize_failure();

// Sends pk as one datagram to the peer, through the link (its script, if
// BREL_LINK gives one, decides its fate); addr is not used. Returns the payload
// size handed over (a dropped datagram counts) or -1 (core not started, no
// memory for the datagram of a payload beyond BREL_MAX_MESSAGE: nothing
// sent; up to that size the datagram needs no memory).
int IP_send(brel_pdu pk, brel_sock_addr addr);

// Receives one datagram from the peer into *pk; pk->payload.size is the
// capacity on entry. timeout in milliseconds, 0 for none, kept by the
// monotonic clock (the socket has no time-out of its own, SO_RCVTIMEO stays
// unset, and the call sets nothing on it). A datagram from any other sender
// is read and dropped without ending the wait, which lasts until the
// time-out has run out in total (monotonic clock); after that, up to 1024
// datagrams already queued are still read without waiting, so that the
// peer's is found behind a burst of foreign ones. Returns the payload size,
// or -1 (time-out, socket error, core not started, a datagram from the peer
// shorter than a header or longer than a header and the capacity, no memory
// for the datagram buffer of a capacity beyond BREL_MAX_MESSAGE: up to that
// capacity it needs none) leaving *pk and *addr untouched. Writes "debug : 169"
// once per call on a started core. Only one thread per process receives.
int IP_recv(brel_pdu* pk, brel_sock_addr* addr, unsigned long timeout);

// The datagrams already queued on the socket, read without waiting, in as
// few system calls as can be (recvmmsg, up to 64 datagrams a call), most of
// them at most: what successive IP_recv calls would receive while
// datagrams are queued. Each one from the peer gets its "debug : 169"
// line, then, when it holds a header and at most IP_QUEUED_PAYLOAD bytes
// of payload, take(pdu, context) is called with it (the payload is the
// core's until take returns); one with no whole PDU is dropped after its
// line. Datagrams from anyone else are dropped. The reading ends once take
// returns false (the rest of that call's datagrams are dropped), when the
// queue is drained, when a call gave nothing to take, after most
// datagrams, or when strangers' datagrams came last or nothing was queued
// at all: *strangers_last is then true, and the IP_recv that went through
// them would go on waiting for the peer's, which is the caller's to do
// (with its own line). Returns the datagrams read, -1 when the socket
// fails or the core is not started. The one reader of the socket, as
// IP_recv.
constexpr int IP_QUEUED_PAYLOAD = 64;
using queued_handler = bool (*)(const brel_pdu& pdu, void* context);
int IP_recv_queued(int most, queued_handler take, void* context,
                   bool* strangers_last);

// Waits at most ns nanoseconds (below 0: without end) until a datagram is
// queued on the socket or wake_fd (-1 for none) is readable, handing the
// link's delayed datagrams to the socket as they fall due. Returns the bits
// IP_WAIT_DATAGRAM and IP_WAIT_WOKEN, 0 when the wait ended without either
// (time-out, a delayed datagram sent, or a signal), -1 on failure or before
// the core is started. For a thread that reads the socket while it also
// waits for something else (the window levels' acknowledgement thread).
constexpr int IP_WAIT_DATAGRAM = 1;
constexpr int IP_WAIT_WOKEN = 2;
int IP_wait(long long ns, int wake_fd);

// Wire conversions. The buffers returned are owned by the caller (free());
// when no memory can be had they are {nullptr, -1}. get_full_stream is the
// wire codec's encoder (src/api/wire.cpp, which declares it too); the others
// are kept operations (src/kept.cpp).
brel_payload get_full_stream(brel_pdu pk);
brel_payload get_brel_data(ip_payload buff);
brel_header get_brel_header(ip_payload packet);
void print_header(brel_pdu bf);
// Wall-clock time (CLOCK_REALTIME) since the epoch, truncated (kept).
unsigned long get_now_time_usec();
unsigned long get_now_time_msec();

// Sends the bytes to the peer as one datagram, without the link (no loss
// draw, no script): the system send's result, -1 before the core is started.
int full_send(brel_payload buff);
// Sets the rate of the link's loss generator (0 to 100; see
// src/api/link.hpp) for the datagrams sent from now on (kept: the engine
// never calls it).
void set_loss_rate(unsigned short rate);
// The unscripted link on bytes already encoded: drops about loss_rate % of
// them, one rand() draw each; the send's result, or buff.size for a dropped
// datagram (kept: IP_send goes through the link's own send).
int brel_core_send(brel_payload buff);

// The delivery queue (one per process, unbounded, FIFO). put copies the bytes
// and returns 0, or -1 when no memory can be had for the copy: the message
// is then dropped and the queue left as it was. get blocks while the queue is
// empty and returns the bytes copied, cut to app_buff.size.
// A reader waiting in get is woken by the put, except when the reception
// thread puts: it wakes the reader once before it next waits for a datagram
// (app_buffer_wake), for all it put since.
int app_buffer_put(brel_payload bf);
int app_buffer_get(brel_payload app_buff);
void app_buffer_wake();
int min_size(int s1, int s2);

// What the server's reception thread does with every PDU from the peer. The
// engine registers its dispatcher (process_received_PDU) before it starts the
// core; with none registered the datagram is read and dropped.
using pdu_handler = void (*)(brel_pdu pdu, brel_sock_addr from);
void set_dispatcher(pdu_handler handler);

// Entry of the server's reception thread; never returns.
void* listening(void* arg);
