// The trace printers every level uses: the PDU, socket and address blocks,
// the call-trace line, the unexpected-PDU report and the fatal ends. They
// print through the message table and read only the copies they are given;
// any thread.
#pragma once

#include "brel_types.hpp"
#include "socket_table.hpp"

void display_brel_pdu(brel_pdu pdu, const char* prefix);
void display_enhanced_socket(enhanced_socket sock, const char* prefix);
void display_brel_sock_addr(brel_sock_addr addr, const char* prefix);

// "[BREL] Appel de la fonction: <name>".
void call_trace(const char* name);

// The trace of the dispatcher's unexpected-PDU row, against the entry as it
// is now. Also what a decision whose transition found the state changed
// prints: it is not acted on. report_stale takes the entry afresh.
void report_unexpected(const enhanced_socket& s);
void report_stale(int socket);

// brel_send on a socket that is not connected: the line, then status 1.
[[noreturn]] void not_connected();
// Prints "<message> at line <line>" and ends the process with status 1.
[[noreturn]] void error(const char* message, int line);
