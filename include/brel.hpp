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
#pragma once

#include <cstdint>

// The value of a sequence or acknowledgement number that is not in use (all
// 32 bits set): the ack_num of a data PDU or a SYN, the seq_num of an ACK.
constexpr uint32_t BREL_NO_NUMBER = 4294967295U;

// The size of the address text "localhost" with its terminating NUL, as the
// programs and the core give it in ip_addr_size.
constexpr int32_t BREL_LOCALHOST_SIZE = 10;

// The largest message brel_send takes: the datagram (15-byte header and the
// message) must have a size an int can hold.
constexpr int BREL_MAX_MESSAGE = 2147483647 - 15;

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
// Returns the socket number, or -1 when 1024 sockets have been handed out or
// the core cannot start.
int brel_socket(start_mode sm);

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
