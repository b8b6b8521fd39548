// The protocol engine's records, tables and internal operations, declared for
// the tests and the tools that drive the engine in-process: one include for
// every room of the engine (the levels, the floor below them, the kept
// operations).
#pragma once

#include <pthread.h>

#include <cstdint>

#include "brel.hpp"
#include "config.hpp"
#include "handshake.hpp"
#include "pdu.hpp"
#include "socket_table.hpp"
#include "stop_and_wait.hpp"
#include "trace_printers.hpp"

// Kept, no longer called by the engine (src/kept.cpp).
int bound_socket(int socket);
int same_addr(brel_sock_addr* addr1, brel_sock_addr* addr2);
int accept_loss(int socket);
void addValueCircularBuff(circularBuffer* buffer, char Value);
