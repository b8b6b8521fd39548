// The protocol engine's records, tables and internal operations, declared for
// the tests and the tools that drive the engine in-process.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "brel.hpp"
#include "config.hpp"
#include "socket_table.hpp"

// Argument of one SYN-ACK resender thread; the thread owns and frees it.
struct arg_thread {
  int32_t socket;
  brel_pdu pdu_r;
};

extern pthread_mutex_t mutex;
extern pthread_cond_t end_accept_cond;
extern pthread_t attente_ack_tid;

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
