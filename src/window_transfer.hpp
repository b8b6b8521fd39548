// Levels 5 (Go-Back-N) and 6 (Selective Repeat) over the level-4 handshake:
// the engine's send, close and data reception at these levels, with their
// traces. The records of levels 5 and 6 (src/brel.cpp) name these for the
// send, the close and the dispatcher's data rows; the handshake, brel_recv
// and everything else are the other levels'.
//
// Threads. A client at these levels has a second thread, the
// acknowledgement thread (ack_thread), from its first message to its close:
// it is the only reader of the link meanwhile, takes every acknowledgement as
// it comes and sends again what has timed out, whatever the application
// does. brel_send only puts the message into the window and sends it (it
// waits while the window is full); brel_close waits until the window is
// empty, then ends the thread. Reads inside brel_send alone would keep one
// thread, but a timer could then only run out inside brel_send or brel_close:
// a message lost while the application waits for its next input line would
// stay lost until that line. The window is shared under one lock; the
// process serves one sending socket at a time. A receiver's window belongs to
// the server's reception thread (the dispatcher).
#pragma once

#include <cstdint>

#include "brel_types.hpp"
#include "config.hpp"  // window_size, seq_space
#include "socket_table.hpp"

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
// the window is full; the first message starts the acknowledgement thread.
// Returns the result of that first IP_send; -1, nothing sent, when the
// thread cannot start or another socket of the process has a window open.
int window_send(int level, int socket, char* mesg, int mesg_size);

// brel_close from level 5, after its call-trace line: waits until every
// message sent is acknowledged, then closes the socket and returns 0. When
// it gives up (above) the socket is closed all the same and the result is
// -1. Ends the acknowledgement thread. -1 at once for a socket that is not
// open and ESTABLISHED.
int window_close(int socket);

// The dispatcher's rows after the SYN rows from level 5: a data PDU (ack
// 0, syn 0) for the ESTABLISHED socket index (s its copy) goes to
// window_receive, anything else is reported as unexpected.
void window_rows(int level, int index, const enhanced_socket& s,
                 const brel_pdu& pdu, brel_sock_addr addr);
// The data row: acknowledges, keeps, delivers or drops.
void window_receive(int level, int index, const enhanced_socket& s,
                    const brel_pdu& pdu, brel_sock_addr addr);

// For tests and tools only: socket's windows are forgotten, so that its next
// use starts afresh from the socket's sequence fields.
void window_forget(int socket);
