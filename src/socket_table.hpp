// The socket table and its one owner: every read of a field that two threads
// share and every state change of an entry goes through the operations
// declared here (src/socket_table.cpp); the rest of the engine never touches
// tab_sockets itself.
//
// Who touches what:
//  - socket_desc and an entry's socket.fd: written on the application thread
//    (brel_socket, brel_close), read on any thread. Single atomic accesses.
//  - socket.state: changed only by transition() and transition_any(), on
//    the application thread (bind, accept, connect, send, close) and on the
//    reception thread (process_syn_pdu, the handshake's ACK); read on any
//    thread, the resender threads included, with sock_state().
//  - socket.addr, dist_addr, NoSeqLoc, NoSeqDist: written only by a
//    transition, before the state that publishes them and under the table's
//    lock; read with socket_snapshot() or find_socket(), under the same lock.
//    NoSeqDist also changes, without a state change, through
//    toggle_seq_dist() on the reception thread.
//  - buffer (the loss window): read by accept_loss through loss_window();
//    nothing in the engine stores into it.
//  - The count of resender threads running for a socket: resender_started()
//    and resender_ended(), on the reception thread and in the resender.
// The table's lock is never held while `mutex` is taken: `mutex` may be held
// while a transition takes the table's lock, never the other way round.
// Tests read tab_sockets directly only while no other thread runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "brel_types.hpp"

// Loss acceptance window of one socket.
struct circularBuffer {
  int8_t table[10];
  int8_t last_index;
};

// One entry of the socket table.
struct enhanced_socket {
  brel_sock socket;
  brel_sock_addr dist_addr;
  int8_t NoSeqLoc;   // seq_num of the next data PDU sent
  int8_t NoSeqDist;  // seq_num expected on the next data PDU received
  circularBuffer buffer;
};

constexpr int BREL_MAX_SOCKETS = 1024;

extern enhanced_socket tab_sockets[BREL_MAX_SOCKETS];
extern std::atomic<int32_t> socket_desc;

// The fields a transition writes before it publishes the new state; those
// left empty keep their values.
struct SocketFields {
  std::optional<int32_t> fd;
  std::optional<brel_sock_addr> addr;
  std::optional<brel_sock_addr> dist_addr;
  std::optional<int8_t> seq_loc;
  std::optional<int8_t> seq_dist;
};

// 1 for a number handed out whose entry is not closed, else 0 (any number).
int valid_socket(int socket);

protocol_state sock_state(int socket);
int32_t sock_fd(int socket);
// A consistent copy of the entry.
enhanced_socket socket_snapshot(int socket);
circularBuffer loss_window(int socket);

// Takes the next free entry (fd = its number, state IDLE, NoSeqLoc 0) and
// hands it out; the entry's number, or -1 when the table is full.
int take_entry();
// Moves socket from `from` to `to`, writing fields first. False, and nothing
// written, when the state is no longer `from`: the decision that chose this
// change was taken on a state that has changed since.
bool transition(int socket, protocol_state from, protocol_state to,
                const SocketFields& fields = {});
// The same from whatever state the socket is in, for an operation whose
// decision does not depend on the state.
void transition_any(int socket, protocol_state to,
                    const SocketFields& fields = {});
// Toggles NoSeqDist if the socket is still ESTABLISHED expecting `from_bit`.
bool toggle_seq_dist(int socket, int8_t from_bit);

// Index of the first handed-out entry whose local port is port, or -1; with
// a copy of that entry taken in the same look.
int find_socket(uint16_t port, enhanced_socket* copy);

void resender_started(int socket);
void resender_ended(int socket);
bool resender_running(int socket);

// For tests and tools only: sets the whole entry (fd and state included), as
// if the operations that lead there had run.
void preset_entry(int socket, const enhanced_socket& values);
