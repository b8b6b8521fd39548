// The protocol engine's records, tables and internal operations, declared for
// the tests and the tools that drive the engine in-process.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "brel.hpp"

// Loss acceptance window of one socket.
struct circularBuffer {
  int8_t table[10];
  int8_t last_index;
};

// One entry of the socket table. socket.fd and socket.state are shared
// between threads: access them only through sock_state/set_sock_state and
// sock_fd/set_sock_fd (single sequentially consistent atomic accesses).
struct enhanced_socket {
  brel_sock socket;
  brel_sock_addr dist_addr;
  int8_t NoSeqLoc;   // seq_num of the next data PDU sent
  int8_t NoSeqDist;  // seq_num expected on the next data PDU received
  circularBuffer buffer;
};

// Argument of one SYN-ACK resender thread; the thread owns and frees it.
struct arg_thread {
  int32_t socket;
  brel_pdu pdu_r;
};

constexpr int BREL_MAX_SOCKETS = 1024;

// Build-time configuration; tests may change them before they start a socket.
extern int8_t version;
extern int8_t debug;
extern int32_t timeout;
// Length of one unit of the pauses, in microseconds: 1000000 (seconds, as
// shipped) or 1000 (BREL_TIME_UNIT=ms). The receive time-out is always in ms.
extern int32_t sleep_unit_us;

extern enhanced_socket tab_sockets[BREL_MAX_SOCKETS];
extern std::atomic<int32_t> socket_desc;
extern pthread_mutex_t mutex;
extern pthread_cond_t end_accept_cond;
extern pthread_t attente_ack_tid;

protocol_state sock_state(int socket);
void set_sock_state(int socket, protocol_state state);
int32_t sock_fd(int socket);
void set_sock_fd(int socket, int32_t fd);
int8_t load_seq(const int8_t& bit);
void store_seq(int8_t& bit, int8_t value);
// A copy of a table entry whose shared fields are read atomically.
enhanced_socket socket_snapshot(int socket);

int valid_socket(int socket);
int bound_socket(int socket);
int same_addr(brel_sock_addr* addr1, brel_sock_addr* addr2);
void set_brel_pdu(brel_pdu* pdu, uint16_t source_port, uint16_t dest_port,
                  uint32_t seq_num, uint32_t ack_num, uint8_t syn, uint8_t ack,
                  uint8_t fin, char* data, int32_t size);
// Prints "<message> at line <line>" and ends the process with status 1.
[[noreturn]] void error(const char* message, int line);

// Server side of the handshake; runs on the reception thread.
void process_syn_pdu(brel_pdu pdu, brel_sock_addr addr, int socket);
// Entry of a SYN-ACK resender (TESA) thread; arg is an arg_thread*.
void* attente_ack(void* arg);

int accept_loss(int socket);
void addValueCircularBuff(circularBuffer* buffer, char Value);

// Trace printers; they only read the copies they are given.
void display_brel_pdu(brel_pdu pdu, const char* prefix);
void display_enhanced_socket(enhanced_socket sock, const char* prefix);
void display_brel_sock_addr(brel_sock_addr addr, const char* prefix);
