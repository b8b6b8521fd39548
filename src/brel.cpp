#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/brel_core.hpp"
#include "api/link.hpp"
#include "brel_internal.hpp"
#include "messages/messages.hpp"
#include "window_transfer.hpp"

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t end_accept_cond = PTHREAD_COND_INITIALIZER;
pthread_t attente_ack_tid;

namespace {

void call_trace(const char* name) { say<Msg::CALL>(name); }

// Sends socket s's acknowledgement of received (its seq_num echoed) to addr,
// with the two trace blocks under the given titles.
void send_ack(const enhanced_socket& s, const brel_pdu& received,
              brel_sock_addr addr, const char* pdu_title,
              const char* addr_title) {
  brel_pdu ack{};
  set_brel_pdu(&ack, s.socket.addr.port, s.dist_addr.port, BREL_NO_NUMBER,
               received.header.seq_num, 0, 1, 0, nullptr, 0);
  display_brel_pdu(ack, pdu_title);
  display_brel_sock_addr(addr, addr_title);
  IP_send(ack, addr);
}

// The pause before every wait: timeout units of sleep_unit_us (a second as
// shipped, a millisecond in the ms builds). A signal does not cut it short.
void pause_timeout() {
  if (timeout <= 0) return;
  // The link sends its delayed datagrams that fall due meanwhile.
  link_sleep_us(static_cast<long long>(timeout) * sleep_unit_us);
}

// Next value of a one-bit sequence number.
int8_t toggle(int8_t bit) { return static_cast<int8_t>((bit + 1) % 2); }

// A sequence bit as carried in a 32-bit field (widened with its sign).
uint32_t widen(int8_t bit) {
  return static_cast<uint32_t>(static_cast<int32_t>(bit));
}

// A SYN or SYN-ACK sets the peer's sequence bit from its seq_num: any other
// value than 0 or 1 is no bit, and such a PDU is refused.
bool is_bit(uint32_t seq_num) { return seq_num <= 1; }

// A received sequence number that is_bit took, as a sequence bit.
int8_t as_bit(uint32_t seq_num) { return static_cast<int8_t>(seq_num); }

// The SYN-ACK of socket s's handshake, as process_syn_pdu first sends it.
brel_pdu syn_ack_of(const enhanced_socket& s) {
  brel_pdu syn_ack{};
  set_brel_pdu(&syn_ack, s.socket.addr.port, s.dist_addr.port,
               widen(s.NoSeqLoc), widen(s.NoSeqDist), 1, 1, 0, nullptr, 0);
  return syn_ack;
}

// Sends the SYN-ACK again to dist, with its two trace blocks: the resender's
// pass, and the dispatcher's answer to a repeated SYN when no resender runs.
void resend_syn_ack(const brel_pdu& syn_ack, brel_sock_addr dist) {
  display_brel_pdu(syn_ack, text(Text::TITLE_SYN_ACK_AGAIN));
  display_brel_sock_addr(dist, text(Text::TITLE_SYN_ACK_AGAIN_TO));
  IP_send(syn_ack, dist);
}

// The trace of the dispatcher's unexpected-PDU row, against the entry as it
// is now. Also what a decision whose transition found the state changed
// prints: it is not acted on.
void report_unexpected(const enhanced_socket& s) {
  say<Msg::UNEXPECTED>();
  display_enhanced_socket(s, text(Text::TITLE_SOCKET_STATE_NOW));
}

void report_stale(int socket) { report_unexpected(socket_snapshot(socket)); }

[[noreturn]] void not_connected() {
  say<Msg::NOT_CONNECTED>();
  exit(1);
}

// The receive record of brel_connect and brel_send: a payload area of 64
// bytes offered to the first reception; each reception leaves the size of
// what it got as the capacity of the next, as the core defines.
struct ReceiveRecord {
  char area[64];
  brel_pdu pdu{};
  brel_sock_addr from{};

  ReceiveRecord() {
    pdu.payload.data = area;
    pdu.payload.size = sizeof area;
  }
  ReceiveRecord(const ReceiveRecord&) = delete;
  ReceiveRecord& operator=(const ReceiveRecord&) = delete;

  // One wait of at most timeout ms; false when nothing came (or the link
  // failed).
  bool poll() { return IP_recv(&pdu, &from, timeout) != -1; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Socket table
// ---------------------------------------------------------------------------

int valid_socket(int socket) {
  return socket >= 0 && socket < socket_desc.load() && sock_fd(socket) != -1
             ? 1
             : 0;
}

int bound_socket(int socket) {
  if (socket < 0 || socket >= BREL_MAX_SOCKETS) return 0;
  protocol_state s = sock_state(socket);
  return s == IDLE || s == CLOSING || s == CLOSED ? 0 : 1;
}

int same_addr(brel_sock_addr* addr1, brel_sock_addr* addr2) {
  if (addr1->port != addr2->port) return 0;
  if (addr1->ip_addr_size != addr2->ip_addr_size) return 0;
  if (addr1->ip_addr_size <= 0) return 1;
  return memcmp(addr1->ip_addr, addr2->ip_addr, addr1->ip_addr_size) == 0 ? 1
                                                                          : 0;
}

void set_brel_pdu(brel_pdu* pdu, uint16_t source_port, uint16_t dest_port,
                  uint32_t seq_num, uint32_t ack_num, uint8_t syn, uint8_t ack,
                  uint8_t fin, char* data, int32_t size) {
  pdu->header.source_port = source_port;
  pdu->header.dest_port = dest_port;
  pdu->header.seq_num = seq_num;
  pdu->header.ack_num = ack_num;
  pdu->header.syn = syn;
  pdu->header.ack = ack;
  pdu->header.fin = fin;
  pdu->payload.data = data;
  pdu->payload.size = size;
}

void error(const char* message, int line) {
  say<Msg::FATAL_AT_LINE>(message, line);
  exit(1);
}

namespace {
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
  if (initialize_components(sm) < 0) return -1;
  return sock_fd(index);
}

const char* brel_socket_failure() {
  return table_full ? "take a socket: all 1024 handed out"
                    : initialize_failure();
}

// ---------------------------------------------------------------------------
// Passive open
// ---------------------------------------------------------------------------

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
  if (version <= 3) {
    // Without the handshake the socket passes through ACCEPTING in one step,
    // both bits 0: a SYN can never find it there and start a handshake that
    // no peer of this level ends.
    SocketFields connected;
    connected.seq_loc = 0;
    connected.seq_dist = 0;
    transition_any(socket, ESTABLISHED, connected);
    display_enhanced_socket(accepting, text(Text::TITLE_ACCEPTING));
  } else {
    transition_any(socket, ACCEPTING);
    display_enhanced_socket(accepting, text(Text::TITLE_ACCEPTING));
    // The test that decides to wait is made under mutex, which the dispatcher
    // holds while it sets ESTABLISHED, writes its trace line and broadcasts:
    // no wake-up is missed, and that line is out before this returns.
    if (pthread_mutex_lock(&mutex) != 0) error(text(Text::CAUSE_LOCK), 133);
    while (sock_state(socket) != ESTABLISHED) {
      pthread_cond_wait(&end_accept_cond, &mutex);
    }
    if (pthread_mutex_unlock(&mutex) != 0) error(text(Text::CAUSE_UNLOCK), 135);
  }
  display_enhanced_socket(socket_snapshot(socket), text(Text::TITLE_ACCEPTED));
  return 0;
}

// ---------------------------------------------------------------------------
// Active open
// ---------------------------------------------------------------------------

int brel_connect(int socket, brel_sock_addr addr) {
  if (!valid_socket(socket)) return -1;
  SocketFields peer;
  peer.dist_addr = addr;
  peer.seq_loc = 0;
  if (version <= 3) {
    transition_any(socket, ESTABLISHED, peer);
    display_enhanced_socket(socket_snapshot(socket),
                            text(Text::TITLE_CONNECTED));
    return 0;
  }
  transition_any(socket, SYN_SENT, peer);
  const enhanced_socket s = socket_snapshot(socket);
  brel_pdu pdu{};
  set_brel_pdu(&pdu, s.socket.addr.port, s.dist_addr.port, widen(s.NoSeqLoc),
               BREL_NO_NUMBER, 1, 0, 0, nullptr, 0);
  display_brel_pdu(pdu, text(Text::TITLE_SYN_MADE));
  display_brel_sock_addr(addr, text(Text::TITLE_SYN_TO));
  IP_send(pdu, addr);

  ReceiveRecord received;
  for (;;) {
    pause_timeout();
    if (!received.poll()) {
      if (sock_state(socket) == ESTABLISHED) return 0;
      IP_send(pdu, s.dist_addr);
      say<Msg::SYN_RESENT>();
      continue;
    }
    display_brel_pdu(received.pdu, text(Text::TITLE_RECEIVED));
    const brel_header& h = received.pdu.header;
    if (h.ack == 1 && h.syn == 1 && is_bit(h.seq_num)) {
      say<Msg::SYN_ACK_GOOD>();
      send_ack(s, received.pdu, addr, text(Text::TITLE_ACK_MADE),
               text(Text::TITLE_ACK_TO));
      // Every SYN-ACK found sets the bit and the state, whatever the state.
      SocketFields answered;
      answered.seq_dist = as_bit(h.seq_num);
      transition_any(socket, ESTABLISHED, answered);
      pause_timeout();
    } else {
      say<Msg::NOT_SYN_ACK>();
    }
  }
}

// ---------------------------------------------------------------------------
// SYN handling and the SYN-ACK resender
// ---------------------------------------------------------------------------

void process_syn_pdu(brel_pdu pdu, brel_sock_addr addr, int socket) {
  call_trace("process_syn_pdu");
  SocketFields peer;
  peer.dist_addr = addr;
  peer.seq_dist = as_bit(pdu.header.seq_num);
  peer.seq_loc = 0;
  if (!transition(socket, ACCEPTING, SYN_RECEIVED, peer)) {
    report_stale(socket);
    return;
  }
  const enhanced_socket s = socket_snapshot(socket);
  brel_pdu syn_ack = syn_ack_of(s);
  display_brel_pdu(syn_ack, text(Text::TITLE_SYN_ACK_MADE));
  display_brel_sock_addr(s.dist_addr, text(Text::TITLE_SYN_ACK_TO));
  IP_send(syn_ack, addr);

  auto* arg = static_cast<arg_thread*>(malloc(sizeof(arg_thread)));
  say<Msg::RESENDER_BEFORE>();
  bool started = false;
  if (arg != nullptr) {
    arg->socket = socket;
    arg->pdu_r = syn_ack;
    // Counted before it runs: the thread itself counts its end.
    resender_started(socket);
    started = pthread_create(&attente_ack_tid, nullptr, attente_ack, arg) == 0;
    if (started) {
      pthread_detach(attente_ack_tid);
    } else {
      resender_ended(socket);
    }
  }
  if (!started) {
    // The socket stays SYN_RECEIVED, so the client's ACK still completes the
    // handshake; while no resender runs, the dispatcher answers a repeated
    // SYN with the SYN-ACK, which recovers a lost SYN-ACK.
    free(arg);
    say<Msg::RESENDER_FAILED>();
  }
  say<Msg::RESENDER_AFTER>();
}

namespace {

// Counts the end of a resender, however it leaves (pthread_exit unwinds).
class ResenderEnd {
 public:
  explicit ResenderEnd(int socket) : socket_(socket) {}
  ~ResenderEnd() { resender_ended(socket_); }
  ResenderEnd(const ResenderEnd&) = delete;
  ResenderEnd& operator=(const ResenderEnd&) = delete;

 private:
  int socket_;
};

}  // namespace

void* attente_ack(void* arg) {
  auto* a = static_cast<arg_thread*>(arg);
  const ResenderEnd counted(a->socket);
  say<Msg::RESENDER_START>();
  for (;;) {
    protocol_state state = sock_state(a->socket);
    if (state == SYN_RECEIVED) {
      resend_syn_ack(a->pdu_r, socket_snapshot(a->socket).dist_addr);
      say<Msg::RESENDER_RESENT>();
    } else if (state == ESTABLISHED) {
      say<Msg::RESENDER_END>();
      free(a);
      pthread_exit(nullptr);
    }
    pause_timeout();
  }
}

// ---------------------------------------------------------------------------
// Incoming PDU dispatcher
// ---------------------------------------------------------------------------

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
  const protocol_state state = s.socket.state;
  const brel_header& h = pdu.header;

  if (version <= 1) {
    app_buffer_put(pdu.payload);
    say<Msg::DATA_BUFFERED>();
  } else if (h.syn == 1 && !is_bit(h.seq_num)) {
    report_unexpected(s);
  } else if (h.syn == 1 && state == ACCEPTING) {
    process_syn_pdu(pdu, addr, index);
  } else if (h.syn == 1 && state == SYN_RECEIVED) {
    say<Msg::SYN_REPEAT>();
    if (!resender_running(index)) {
      // Nothing else would send the SYN-ACK again: answer the repeat.
      resend_syn_ack(syn_ack_of(s), s.dist_addr);
    }
  } else if (h.ack == 1 && state == SYN_RECEIVED) {
    say<Msg::HANDSHAKE_ACK>();
    if (pthread_mutex_lock(&mutex) != 0) error(text(Text::CAUSE_LOCK), 434);
    bool established = transition(index, SYN_RECEIVED, ESTABLISHED);
    if (established) {
      // Written before brel_accept can return, so it always comes before
      // what the application prints next.
      say<Msg::CONNECTED>();
      pthread_cond_broadcast(&end_accept_cond);
    }
    if (pthread_mutex_unlock(&mutex) != 0) error(text(Text::CAUSE_UNLOCK), 436);
    if (!established) report_stale(index);
  } else if (version >= 5 && h.ack == 0 && h.syn == 0 && state == ESTABLISHED) {
    window_receive(index, s, pdu, addr);
  } else if (version >= 5) {
    report_unexpected(s);  // a SYN is no data at these levels
  } else if (h.ack == 0 && state == ESTABLISHED &&
             h.seq_num == widen(s.NoSeqDist)) {
    if (!toggle_seq_dist(index, s.NoSeqDist)) {
      report_stale(index);
      return;
    }
    say<Msg::DATA_RECEIVED>();
    send_ack(s, pdu, addr, text(Text::TITLE_ACK_MADE),
             text(Text::TITLE_ACK_TO));
    app_buffer_put(pdu.payload);
    say<Msg::DATA_BUFFERED>();
  } else if (h.ack == 0 && state == ESTABLISHED) {
    say<Msg::DATA_REPEAT>();
    send_ack(s, pdu, addr, text(Text::TITLE_ACK_AGAIN),
             text(Text::TITLE_ACK_AGAIN_TO));
  } else {
    report_unexpected(s);
  }
}

// ---------------------------------------------------------------------------
// Stop-and-wait sender
// ---------------------------------------------------------------------------

int brel_send(int socket, char* mesg, int mesg_size) {
  if (!valid_socket(socket) || sock_state(socket) != ESTABLISHED) {
    not_connected();
  }
  if (mesg_size < 0 || mesg_size > BREL_MAX_MESSAGE ||
      (mesg == nullptr && mesg_size > 0)) {
    return -1;
  }
  if (version >= 5) return window_send(socket, mesg, mesg_size);
  const enhanced_socket s = socket_snapshot(socket);
  brel_pdu data{};
  set_brel_pdu(&data, s.socket.addr.port, s.dist_addr.port, widen(s.NoSeqLoc),
               BREL_NO_NUMBER, 0, 0, 0, mesg, mesg_size);
  display_brel_pdu(data, text(Text::TITLE_DATA_MADE));
  display_brel_sock_addr(s.dist_addr, text(Text::TITLE_DATA_TO));
  int result = IP_send(data, s.dist_addr);
  say<Msg::DATA_SENT>();
  if (version <= 1) return result;

  // Only another application thread could have changed the state since the
  // test above; the socket is then no longer connected.
  if (!transition(socket, ESTABLISHED, WAITING)) not_connected();
  ReceiveRecord received;
  for (;;) {
    pause_timeout();
    say<Msg::SW_PAUSED>();
    if (!received.poll()) {
      say<Msg::SW_NOTHING>();
      result = IP_send(data, s.dist_addr);
      say<Msg::SW_RESENT>();
      say<Msg::SW_RESENT_NOTE>();
      continue;
    }
    say<Msg::SW_RECEIVED>();
    display_brel_pdu(received.pdu, text(Text::TITLE_RECEIVED));
    const brel_header& h = received.pdu.header;
    // A SYN-ACK repeated by a server that missed the handshake's last ACK
    // carries ack_num 0 too: it must never count as the acknowledgement.
    if (h.ack == 1 && h.syn == 0 && h.ack_num == widen(s.NoSeqLoc)) {
      say<Msg::SW_GOOD_ACK>();
      SocketFields next;
      next.seq_loc = toggle(s.NoSeqLoc);
      if (!transition(socket, WAITING, ESTABLISHED, next)) {
        report_stale(socket);
        return result;
      }
      display_enhanced_socket(socket_snapshot(socket), text(Text::TITLE_ACKED));
      return result;
    }
    if (h.ack == 1 && h.syn == 1) {
      say<Msg::SYN_ACK_REPEAT>();
      send_ack(s, received.pdu, s.dist_addr, text(Text::TITLE_ACK_MADE),
               text(Text::TITLE_ACK_TO));
      continue;
    }
    say<Msg::BAD_PDU>();
  }
}

// ---------------------------------------------------------------------------
// Delivery and close
// ---------------------------------------------------------------------------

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
  if (version >= 5) return window_close(socket);
  SocketFields closed;
  closed.fd = -1;
  if (valid_socket(socket) && transition(socket, ESTABLISHED, CLOSED, closed)) {
    return 0;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Loss acceptance window
// ---------------------------------------------------------------------------

int accept_loss(int socket) {
  if (socket < 0 || socket >= BREL_MAX_SOCKETS) return 0;
  int sum = 0;
  for (int8_t v : loss_window(socket).table) sum += v;
  return sum > 9 ? 1 : 0;
}

void addValueCircularBuff(circularBuffer* buffer, char Value) {
  int position = buffer->last_index + 1;
  // A position outside the window is ignored: nothing is written.
  if (position < 0 || position >= 10) return;
  buffer->table[position] = static_cast<int8_t>(Value);
}

// ---------------------------------------------------------------------------
// Trace printers
// ---------------------------------------------------------------------------

namespace {

const char* const STATE_NAMES[] = {"IDLE",         "CLOSED",      "SYN_SENT",
                                   "SYN_RECEIVED", "ESTABLISHED", "CLOSING",
                                   "ACCEPTING",    "WAITING"};

const char* state_name(protocol_state s) {
  int v = static_cast<int>(s);
  return v >= 0 && v < 8 ? STATE_NAMES[v] : "UNKNOWN";
}

// Bounded text for "%.*s": a null text or a negative length prints nothing.
int text_len(const char* text, int32_t size) {
  return text == nullptr || size < 0 ? 0 : size;
}
const char* text_of(const char* text) { return text == nullptr ? "" : text; }

}  // namespace

void display_brel_pdu(brel_pdu pdu, const char* prefix) {
  say<Msg::PDU_OPEN>(prefix);
  say<Msg::PDU_ACK_FLAG>(pdu.header.ack);
  say<Msg::PDU_FIN_FLAG>(pdu.header.fin);
  say<Msg::PDU_SYN_FLAG>(pdu.header.syn);
  say<Msg::PDU_SOURCE_PORT>(pdu.header.source_port);
  say<Msg::PDU_DEST_PORT>(pdu.header.dest_port);
  say<Msg::PDU_SEQ_NUM>(pdu.header.seq_num);
  say<Msg::PDU_ACK_NUM>(pdu.header.ack_num);
  say<Msg::PDU_SIZE>(pdu.payload.size);
  // A negative size never reads the data.
  if (pdu.payload.size > 0) {
    say<Msg::PDU_DATA>(text_len(pdu.payload.data, pdu.payload.size),
                       text_of(pdu.payload.data));
  } else if (pdu.payload.size < 0) {
    say<Msg::PDU_DATA>(0, "");
  } else {
    say<Msg::PDU_NO_DATA>();
  }
  say<Msg::BLOCK_CLOSE>();
}

void display_enhanced_socket(enhanced_socket sock, const char* prefix) {
  say<Msg::SOCKET_OPEN>(prefix);
  say<Msg::SOCKET_FD>(sock.socket.fd);
  say<Msg::SOCKET_STATE>(state_name(sock.socket.state));
  say<Msg::SOCKET_IP>(
      text_len(sock.socket.addr.ip_addr, sock.socket.addr.ip_addr_size),
      text_of(sock.socket.addr.ip_addr));
  say<Msg::SOCKET_PORT>(sock.socket.addr.port);
  say<Msg::SOCKET_REMOTE_IP>(
      text_len(sock.dist_addr.ip_addr, sock.dist_addr.ip_addr_size),
      text_of(sock.dist_addr.ip_addr));
  say<Msg::SOCKET_REMOTE_PORT>(sock.dist_addr.port);
  say<Msg::SOCKET_SEQ_LOC>(sock.NoSeqLoc);
  say<Msg::SOCKET_SEQ_DIST>(sock.NoSeqDist);
  say<Msg::BLOCK_CLOSE>();
}

void display_brel_sock_addr(brel_sock_addr addr, const char* prefix) {
  say<Msg::ADDR_OPEN>();
  say<Msg::ADDR_TITLE>(prefix);
  say<Msg::ADDR_IP>(text_len(addr.ip_addr, addr.ip_addr_size),
                    text_of(addr.ip_addr));
  say<Msg::ADDR_PORT>(addr.port);
  say<Msg::BLOCK_CLOSE>();
}
