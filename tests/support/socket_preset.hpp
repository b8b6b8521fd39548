// State presets for the socket table: put a handed-out socket straight into a
// state with given sequence bits, so that a test does not have to replay bind,
// accept or a handshake first. Header only; call from the test's own thread
// before anything else can be reading the entry.
#pragma once

#include <cstdint>

#include "brel_internal.hpp"

// The address text every preset uses ("localhost", size 10, as the core
// reports its peer).
inline constexpr const char* kPresetHost = "localhost";

// Socket socket (already handed out by brel_socket) gets the local port port,
// the peer port peer_port, the two sequence bits and then the state. IDLE
// leaves the local address empty, as an entry that was never bound; CLOSED
// also marks the entry closed (fd -1).
inline void preset_socket(int socket, protocol_state state, uint16_t port,
                          uint16_t peer_port, int8_t no_seq_loc = 0,
                          int8_t no_seq_dist = 0) {
  enhanced_socket e = socket_snapshot(socket);
  e.socket.addr = state == IDLE
                      ? brel_sock_addr{}
                      : brel_sock_addr{kPresetHost, BREL_LOCALHOST_SIZE, port};
  e.dist_addr = brel_sock_addr{kPresetHost, BREL_LOCALHOST_SIZE, peer_port};
  e.NoSeqLoc = no_seq_loc;
  e.NoSeqDist = no_seq_dist;
  e.socket.fd = state == CLOSED ? -1 : socket;
  e.socket.state = state;
  preset_entry(socket, e);
}

// Only the sequence bits of socket change.
inline void preset_bits(int socket, int8_t no_seq_loc, int8_t no_seq_dist) {
  enhanced_socket e = socket_snapshot(socket);
  e.NoSeqLoc = no_seq_loc;
  e.NoSeqDist = no_seq_dist;
  preset_entry(socket, e);
}

// A connected socket on port with the peer on peer_port.
inline void make_established(int socket, uint16_t port, uint16_t peer_port,
                             int8_t no_seq_loc = 0, int8_t no_seq_dist = 0) {
  preset_socket(socket, ESTABLISHED, port, peer_port, no_seq_loc, no_seq_dist);
}

// A bound socket waiting in brel_accept for a SYN; no peer known yet.
inline void make_accepting(int socket, uint16_t port) {
  preset_socket(socket, ACCEPTING, port, 0);
  enhanced_socket e = socket_snapshot(socket);
  e.dist_addr = brel_sock_addr{};
  preset_entry(socket, e);
}
