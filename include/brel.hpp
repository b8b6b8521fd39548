// BREL: a small connection-oriented transport protocol over one UDP socket per
// process.
//
// Conventions of the public interface:
//  1. Results are integers: -1 for failure; otherwise 0, a byte count or a
//     socket number. brel_connect always gives 0.
//  2. Records travel by value. Address texts and payload bytes are pointed to,
//     never copied: a text given to brel_bind or brel_connect must outlive the
//     socket.
//  3. The first brel_socket of a process starts the link core in the mode it
//     is given; the core is never stopped.
//  4. A client process has one thread; a server process also runs a reception
//     thread (which calls process_received_PDU) and, with the handshake, one
//     SYN-ACK resender thread per connection.
//  5. Every step is traced on standard output.
//  6. Bad arguments never reach the table or a buffer: a descriptor that was
//     never handed out (negative, not yet given, 1024 or more), a negative
//     size, or a null buffer with a size above 0 gets -1, after the
//     operation's call-trace line when it has one. brel_send is the one
//     exception for the descriptor (see there).
//  7. A message is at most BREL_MAX_MESSAGE bytes, the largest payload a
//     receiver takes whole: brel_send refuses a larger one with -1 and sends
//     nothing, and a received datagram longer than the receiver's buffer is
//     a reception error, never a message cut short.
#pragma once

#include "brel_types.hpp"

// Creates a socket and starts the core in mode sm (first call only).
// Returns the socket number, or -1 when 1024 sockets have been handed out or
// the core cannot start.
int brel_socket(start_mode sm);
// Why the last brel_socket that gave -1 failed, one line without its end
// ("bind UDP port 13488: Address already in use"); "" when none did. The
// programs print it on standard error.
const char* brel_socket_failure();

// Gives an IDLE socket its local address. 0, or -1 (not an open socket, or
// not IDLE).
int brel_bind(int socket, brel_sock_addr addr);

// Waits until the socket is ESTABLISHED (at once below level 4). 0, or -1 for
// a descriptor that is not an open socket. addr is neither read nor written
// (it may be null).
int brel_accept(int socket, brel_sock_addr* addr);

// Connects to the peer at addr, running the handshake from level 4. Returns 0
// once the socket is ESTABLISHED; -1 at once, nothing sent or traced, for a
// descriptor that is not an open socket (never handed out, or closed).
int brel_connect(int socket, brel_sock_addr addr);

// Sends one message; at levels 2 to 4 waits for its acknowledgement, resending
// after every empty wait, and returns the result of the last send of the data
// PDU. From level 5 it returns once the message is in the window (waiting
// while the window is full), with the result of its first send.
// Ends the process (status 1, "l'utilisateur n’es pas connecté ") when the
// descriptor is not a connected socket, a bad descriptor included: that test
// comes first. On a connected socket, a mesg_size below 0 or above
// BREL_MAX_MESSAGE, or a null mesg with mesg_size above 0, gives -1 with
// nothing sent or traced and the socket unchanged.
int brel_send(int socket, char* mesg, int mesg_size);

// Takes the oldest delivered payload, cut to max_mesg_size. Blocks while none
// is queued. Byte count, or -1 (after the call-trace line only, nothing
// taken) for a descriptor that is not an open socket, a max_mesg_size below
// 0, or a null mesg with max_mesg_size above 0.
int brel_recv(int socket, char* mesg, int max_mesg_size);

// Closes an ESTABLISHED socket: 0 when it closed one, -1 otherwise (any other
// state, a closed socket, a bad descriptor). Nothing is sent to the peer.
// From level 5 it first waits until every message sent is acknowledged; when
// it gives up waiting it closes the socket all the same and returns -1.
int brel_close(int socket);

// Dispatcher of every received PDU; runs on the server's reception thread.
// The payload bytes are copied if kept.
void process_received_PDU(brel_pdu pdu, brel_sock_addr addr);
