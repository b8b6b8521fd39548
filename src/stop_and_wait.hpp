// Levels 1 to 3, and the data of level 4: a connection set up at once (no
// handshake below level 4), the send and its wait for the one-bit
// acknowledgement, and the dispatcher's data rows. The sends and the opens
// run on the application thread; the rows on the server's reception thread.
#pragma once

#include "brel_types.hpp"
#include "socket_table.hpp"

// brel_connect below level 4: ESTABLISHED at once, no PDU sent. 0.
int direct_connect(int socket, brel_sock_addr addr);
// brel_accept below level 4, after the copy `accepting` was taken: the socket
// passes through ACCEPTING in one step to ESTABLISHED, both bits 0.
void direct_accept(int socket, const enhanced_socket& accepting);

// brel_send on a connected socket and checked arguments. Level 1 sends once
// and returns that send's result; levels 2 to 4 then wait for the
// acknowledgement, resending after every empty wait, and return the result
// of the last send. level is the socket's level (not used beyond that).
int unacked_send(int level, int socket, char* mesg, int mesg_size);
int acked_send(int level, int socket, char* mesg, int mesg_size);

// brel_close from ESTABLISHED: 0, or -1 for any other state or a bad number.
int established_close(int socket);

// The dispatcher's rows. Level 1 delivers every PDU; levels 2 to 4 take the
// data PDU with the expected bit, acknowledge a repeat again and report
// anything else as unexpected.
void deliver_rows(int level, int index, const enhanced_socket& s,
                  const brel_pdu& pdu, brel_sock_addr addr);
void bit_data_rows(int level, int index, const enhanced_socket& s,
                   const brel_pdu& pdu, brel_sock_addr addr);
