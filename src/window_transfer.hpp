// Levels 5 (Go-Back-N) and 6 (Selective Repeat) over the level-4 handshake:
// the engine's send, close and data reception at these levels, with their
// traces. brel_send, brel_close and the dispatcher hand over to these from
// level 5; the handshake, brel_recv and everything else stay as they are.
//
// Threads. A sender's window belongs to the client's application thread:
// the client keeps one thread, and brel_send and brel_close read the
// acknowledgements themselves (the client's link has no other reader).
// brel_send first takes every datagram already queued without waiting and
// sends again what has timed out; it waits only while the window is full,
// for at most the time left on the next timer. So timers run out only inside
// brel_send and brel_close: a message lost while the application is busy
// elsewhere is sent again at its next brel_send or at the close. A
// receiver's window belongs to the server's reception thread (the
// dispatcher).
#pragma once

#include <cstdint>

#include "brel.hpp"
#include "socket_table.hpp"

// Build-time configuration (BREL_WINDOW, BREL_SEQ_SPACE); tests set them.
// The receiver keeps at most window_size messages, and the sequence space is
// larger than the window.
extern int32_t window_size;
extern uint64_t seq_space;

// brel_close gives up once the oldest message has gone through this many
// time-outs in a row with no acknowledgement moving the window, and for at
// least BREL_CLOSE_GIVE_UP_MS: at 50 % loss each way a copy and its
// acknowledgement both get through one time in four, so 64 rounds fail
// together with a chance of 1e-8; the time keeps a 1 ms time-out from
// giving up on a peer that is only slow for a moment.
constexpr int BREL_CLOSE_GIVE_UP = 64;
constexpr int BREL_CLOSE_GIVE_UP_MS = 2000;

// brel_send from level 5, on a connected socket and checked arguments: puts
// a copy of the message into the window and sends it, waiting first while
// the window is full. Returns the result of that first IP_send.
int window_send(int socket, char* mesg, int mesg_size);

// brel_close from level 5, after its call-trace line: waits until every
// message sent is acknowledged, then closes the socket and returns 0. When
// it gives up (above) the socket is closed all the same and the result is
// -1. -1 at once for a socket that is not open
// and ESTABLISHED.
int window_close(int socket);

// The dispatcher's data row from level 5 (ack 0, syn 0, socket index
// ESTABLISHED, s its copy): acknowledges, keeps, delivers or drops.
void window_receive(int index, const enhanced_socket& s, const brel_pdu& pdu,
                    brel_sock_addr addr);

// For tests and tools only: socket's windows are forgotten, so that its next
// use starts afresh from the socket's sequence fields.
void window_forget(int socket);
