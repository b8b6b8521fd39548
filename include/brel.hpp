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
#pragma once

#include <cstdint>

// Any value other than SERVER takes the client roles.
enum start_mode : int { CLIENT = 0, SERVER = 1 };

enum protocol_state {
  IDLE = 0,
  CLOSED = 1,
  SYN_SENT = 2,
  SYN_RECEIVED = 3,
  ESTABLISHED = 4,
  CLOSING = 5,
  ACCEPTING = 6,
  WAITING = 7
};

// A BREL address. ip_addr is not owned; ip_addr_size counts its terminating
// NUL ("localhost" -> 10).
struct brel_sock_addr {
  const char* ip_addr;
  int32_t ip_addr_size;
  uint16_t port;
};

struct brel_sock {
  int32_t fd;
  protocol_state state;
  brel_sock_addr addr;
};

struct brel_payload {
  char* data;
  int32_t size;
};

// A raw datagram held in memory.
struct ip_payload {
  char* data;
  int32_t size;
};

struct brel_header {
  uint16_t source_port;
  uint16_t dest_port;
  uint32_t seq_num;
  uint32_t ack_num;
  uint8_t syn;
  uint8_t ack;
  uint8_t fin;
};

struct brel_pdu {
  brel_header header;
  brel_payload payload;
};

// Creates a socket and starts the core in mode sm (first call only).
// Returns the socket number or -1.
int brel_socket(start_mode sm);

// Gives an IDLE socket its local address. 0, or -1 (invalid or not IDLE).
int brel_bind(int socket, brel_sock_addr addr);

// Waits until the socket is ESTABLISHED (at once below level 4). 0, or -1 for
// an invalid socket. addr is neither read nor written.
int brel_accept(int socket, brel_sock_addr* addr);

// Connects to the peer at addr, running the handshake from level 4. Returns 0
// once the socket is ESTABLISHED.
int brel_connect(int socket, brel_sock_addr addr);

// Sends one message; from level 2 waits for its acknowledgement, resending
// after every empty wait. Returns the result of the last send of the data PDU.
// Ends the process (status 1) when the socket is not connected.
int brel_send(int socket, char* mesg, int mesg_size);

// Takes the oldest delivered payload, cut to max_mesg_size. Blocks while none
// is queued. Byte count, or -1 for an invalid socket.
int brel_recv(int socket, char* mesg, int max_mesg_size);

// Closes an ESTABLISHED socket: 0 when it closed one, -1 otherwise. Nothing is
// sent to the peer.
int brel_close(int socket);

// Dispatcher of every received PDU; runs on the server's reception thread.
// The payload bytes are copied if kept.
void process_received_PDU(brel_pdu pdu, brel_sock_addr addr);
