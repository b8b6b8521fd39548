// The public operations and the socket's life (create, bind, accept,
// connect, send, receive, close), and the one choice of a level: every
// operation that differs between levels calls through the level's record in
// kLevels, and level() is the one reader of the configured level. The
// dispatcher's front (process_received_PDU) is registered with the core by
// brel_socket and runs on the server's reception thread; the rest on the
// application thread.
#include "brel.hpp"

#include <atomic>

#include "api/brel_core.hpp"
#include "config.hpp"
#include "handshake.hpp"
#include "messages/messages.hpp"
#include "socket_table.hpp"
#include "stop_and_wait.hpp"
#include "trace_printers.hpp"
#include "window_transfer.hpp"

namespace {

// What a level does differently: how a connection opens, how a message
// leaves and is closed on, and the dispatcher's rows. syn_rows, when the
// level has them, come before data_rows and say whether they took the PDU.
struct Level {
  int number;
  int (*connect)(int socket, brel_sock_addr addr);
  void (*accept)(int socket, const enhanced_socket& accepting);
  int (*send)(int level, int socket, char* mesg, int mesg_size);
  int (*close)(int socket);
  bool (*syn_rows)(int index, const enhanced_socket& s, const brel_pdu& pdu,
                   brel_sock_addr addr);
  void (*data_rows)(int level, int index, const enhanced_socket& s,
                    const brel_pdu& pdu, brel_sock_addr addr);
};

const Level kLevels[] = {
    {1, direct_connect, direct_accept, unacked_send, established_close, nullptr,
     deliver_rows},
    {2, direct_connect, direct_accept, acked_send, established_close, syn_rows,
     bit_data_rows},
    {3, direct_connect, direct_accept, acked_send, established_close, syn_rows,
     bit_data_rows},
    {4, handshake_connect, handshake_accept, acked_send, established_close,
     syn_rows, bit_data_rows},
    {5, handshake_connect, handshake_accept, window_send, window_close,
     syn_rows, window_rows},
    {6, handshake_connect, handshake_accept, window_send, window_close,
     syn_rows, window_rows},
};

// The record of the configured level: chosen here and nowhere else. A test
// may change the level of a running engine; the next operation follows it.
const Level& level() {
  const int v = version < 1 ? 1 : version > 6 ? 6 : version;
  return kLevels[v - 1];
}

// Set when the last brel_socket failed for want of a free entry.
std::atomic<bool> table_full{false};

}  // namespace

int brel_socket(start_mode sm) {
  call_trace("brel_socket");
  int index = take_entry();
  table_full = index < 0;
  if (index < 0) return -1;
  display_enhanced_socket(socket_snapshot(index),
                          text(Text::TITLE_SOCKET_STATE));
  set_dispatcher(process_received_PDU);
  if (initialize_components(sm) < 0) return -1;
  return sock_fd(index);
}

const char* brel_socket_failure() {
  return table_full ? "take a socket: all 1024 handed out"
                    : initialize_failure();
}

int brel_bind(int socket, brel_sock_addr addr) {
  call_trace("brel_bind");
  if (!valid_socket(socket)) return -1;
  SocketFields bound;
  bound.addr = addr;
  if (!transition(socket, IDLE, WAITING, bound)) return -1;
  display_enhanced_socket(socket_snapshot(socket), text(Text::TITLE_NONE));
  return 0;
}

int brel_accept(int socket, brel_sock_addr* /*addr: not reported*/) {
  call_trace("brel_accept");
  if (!valid_socket(socket)) return -1;
  // The copy is taken before the socket becomes ACCEPTING: from then on a SYN
  // may be filling in the peer on the reception thread.
  enhanced_socket accepting = socket_snapshot(socket);
  accepting.socket.state = ACCEPTING;
  level().accept(socket, accepting);
  display_enhanced_socket(socket_snapshot(socket), text(Text::TITLE_ACCEPTED));
  return 0;
}

int brel_connect(int socket, brel_sock_addr addr) {
  if (!valid_socket(socket)) return -1;
  return level().connect(socket, addr);
}

int brel_send(int socket, char* mesg, int mesg_size) {
  if (!valid_socket(socket) || sock_state(socket) != ESTABLISHED) {
    not_connected();
  }
  if (mesg_size < 0 || mesg_size > BREL_MAX_MESSAGE ||
      (mesg == nullptr && mesg_size > 0)) {
    return -1;
  }
  const Level& l = level();
  return l.send(l.number, socket, mesg, mesg_size);
}

int brel_recv(int socket, char* mesg, int max_mesg_size) {
  call_trace("brel_recv");
  if (!valid_socket(socket)) return -1;
  if (max_mesg_size < 0 || (mesg == nullptr && max_mesg_size > 0)) return -1;
  say<Msg::RECV_GET>();
  brel_payload into{mesg, max_mesg_size};
  int n = app_buffer_get(into);
  say<Msg::RECV_GOT>();
  return n;
}

int brel_close(int socket) {
  say<Msg::CALL_CLOSE>();
  return level().close(socket);
}

// Every decision is taken on one copy of the entry; a decision that changes
// the entry does so through a transition from the state it was taken on, and
// is reported as unexpected when that state has changed since.
void process_received_PDU(brel_pdu pdu, brel_sock_addr addr) {
  display_brel_pdu(pdu, text(Text::TITLE_DISPATCHED));
  enhanced_socket s{};
  int index = find_socket(pdu.header.dest_port, &s);
  if (index == -1) {
    say<Msg::SOCKET_NOT_FOUND>();
    s = enhanced_socket{};
  }
  const Level& l = level();
  if (l.syn_rows != nullptr && l.syn_rows(index, s, pdu, addr)) return;
  l.data_rows(l.number, index, s, pdu, addr);
}
