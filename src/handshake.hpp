// The handshake, from level 4: the client's connect (SYN, SYN-ACK, ACK), the
// server's accept that waits for it, the dispatcher's SYN rows and the
// SYN-ACK resender (TESA) thread. brel_handshake_connect and _accept run on
// the application thread; the rows and process_syn_pdu on the server's
// reception thread; attente_ack on a thread of its own per connection.
#pragma once

#include <pthread.h>

#include "brel_types.hpp"
#include "socket_table.hpp"

// Argument of one SYN-ACK resender thread; the thread owns and frees it.
struct arg_thread {
  int32_t socket;
  brel_pdu pdu_r;
};

// Held by the dispatcher while it sets ESTABLISHED after the handshake's ACK,
// writes its line and broadcasts end_accept_cond; brel_accept waits on it.
extern pthread_mutex_t mutex;
extern pthread_cond_t end_accept_cond;
extern pthread_t attente_ack_tid;

// brel_connect from level 4: sends the SYN and returns 0 once the socket is
// ESTABLISHED.
int handshake_connect(int socket, brel_sock_addr addr);
// brel_accept from level 4, after the copy `accepting` was taken: makes the
// socket ACCEPTING and waits until the handshake has made it ESTABLISHED.
void handshake_accept(int socket, const enhanced_socket& accepting);

// The dispatcher's SYN rows, from level 2 (below level 4 only the refusal of
// a SYN whose number is no bit can match). True when one took the PDU.
bool syn_rows(int index, const enhanced_socket& s, const brel_pdu& pdu,
              brel_sock_addr addr);

// Server side of the handshake; runs on the reception thread.
void process_syn_pdu(brel_pdu pdu, brel_sock_addr addr, int socket);
// Entry of a SYN-ACK resender (TESA) thread; arg is an arg_thread*.
void* attente_ack(void* arg);
