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
#include "window_transfer.hpp"

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t end_accept_cond = PTHREAD_COND_INITIALIZER;
pthread_t attente_ack_tid;

namespace {

void call_trace(const char* name) {
  printf("[BREL] Appel de la fonction: %s\n", name);
}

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
  display_brel_pdu(syn_ack, "renvoi du pdu syn ack");
  display_brel_sock_addr(dist, "a l'adresse");
  IP_send(syn_ack, dist);
}

// The trace of the dispatcher's unexpected-PDU row, against the entry as it
// is now. Also what a decision whose transition found the state changed
// prints: it is not acted on.
void report_unexpected(const enhanced_socket& s) {
  printf("PDU inattendu recu :\n");
  display_enhanced_socket(s, "l'état du socket");
}

void report_stale(int socket) { report_unexpected(socket_snapshot(socket)); }

[[noreturn]] void not_connected() {
  printf("l'utilisateur n’es pas connecté \n");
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
  printf("%s at line %d\n", message, line);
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
  display_enhanced_socket(socket_snapshot(index), "état du socket");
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
  display_enhanced_socket(socket_snapshot(socket), "");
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
    display_enhanced_socket(
        accepting, "état du socket en attendant l'établissement de connection");
  } else {
    transition_any(socket, ACCEPTING);
    display_enhanced_socket(
        accepting, "état du socket en attendant l'établissement de connection");
    // The test that decides to wait is made under mutex, which the dispatcher
    // holds while it sets ESTABLISHED, writes its trace line and broadcasts:
    // no wake-up is missed, and that line is out before this returns.
    if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", 133);
    while (sock_state(socket) != ESTABLISHED) {
      pthread_cond_wait(&end_accept_cond, &mutex);
    }
    if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", 135);
  }
  display_enhanced_socket(socket_snapshot(socket),
                          "État du socket aprés la connection :");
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
    display_enhanced_socket(
        socket_snapshot(socket),
        "État du socket aprés l'établissement de la connection :");
    return 0;
  }
  transition_any(socket, SYN_SENT, peer);
  const enhanced_socket s = socket_snapshot(socket);
  brel_pdu pdu{};
  set_brel_pdu(&pdu, s.socket.addr.port, s.dist_addr.port, widen(s.NoSeqLoc),
               BREL_NO_NUMBER, 1, 0, 0, nullptr, 0);
  display_brel_pdu(pdu, "creation du pdu SYN:");
  display_brel_sock_addr(addr, "envoi du pdu SYN vers l'adresse :");
  IP_send(pdu, addr);

  ReceiveRecord received;
  for (;;) {
    pause_timeout();
    if (!received.poll()) {
      if (sock_state(socket) == ESTABLISHED) return 0;
      IP_send(pdu, s.dist_addr);
      printf("SYN ACK pas encore recu, envoi d'un doublon du syn\n");
      continue;
    }
    display_brel_pdu(received.pdu, "pdu reçu :");
    const brel_header& h = received.pdu.header;
    if (h.ack == 1 && h.syn == 1 && is_bit(h.seq_num)) {
      printf("Bon PDU SYN ACK recu \n");
      send_ack(s, received.pdu, addr,
               "creation du pdu ACK:", "envoi du pdu ACK vers l'adresse :");
      // Every SYN-ACK found sets the bit and the state, whatever the state.
      SocketFields answered;
      answered.seq_dist = as_bit(h.seq_num);
      transition_any(socket, ESTABLISHED, answered);
      pause_timeout();
    } else if (debug) {
      printf("Le pdu recu n'est pas un SYN ACK\n");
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
  display_brel_pdu(syn_ack, "Construction du Pdu SYN ACK : \n");
  display_brel_sock_addr(s.dist_addr, "Envoi du PDU SYN ACK à l'adresse:");
  IP_send(syn_ack, addr);

  auto* arg = static_cast<arg_thread*>(malloc(sizeof(arg_thread)));
  printf("avant creation thread TESA\n");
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
    printf("creation du thread TESA impossible\n");
  }
  printf("aprés creation thread TESA\n");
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
  if (debug) printf("début du TESA : thread d'envoi de SYN ACK'\n");
  for (;;) {
    protocol_state state = sock_state(a->socket);
    if (state == SYN_RECEIVED) {
      resend_syn_ack(a->pdu_r, socket_snapshot(a->socket).dist_addr);
      if (debug) printf("TESA: je renvoie le Syn ack\n");
    } else if (state == ESTABLISHED) {
      printf("!Destruction du TESA!");
      fflush(stdout);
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
  display_brel_pdu(pdu, "pdu reçu");
  enhanced_socket s{};
  int index = find_socket(pdu.header.dest_port, &s);
  if (index == -1) {
    if (debug) printf("socket non trouvé\n");
    s = enhanced_socket{};
  }
  const protocol_state state = s.socket.state;
  const brel_header& h = pdu.header;

  if (version <= 1) {
    app_buffer_put(pdu.payload);
    printf("data in the buffer\n");
  } else if (h.syn == 1 && !is_bit(h.seq_num)) {
    report_unexpected(s);
  } else if (h.syn == 1 && state == ACCEPTING) {
    process_syn_pdu(pdu, addr, index);
  } else if (h.syn == 1 && state == SYN_RECEIVED) {
    printf("Doublon PDU SYN recu\n");
    if (!resender_running(index)) {
      // Nothing else would send the SYN-ACK again: answer the repeat.
      resend_syn_ack(syn_ack_of(s), s.dist_addr);
    }
  } else if (h.ack == 1 && state == SYN_RECEIVED) {
    printf("PDU ACK recu \n");
    if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", 434);
    bool established = transition(index, SYN_RECEIVED, ESTABLISHED);
    if (established) {
      // Written before brel_accept can return, so it always comes before
      // what the application prints next.
      printf("Connexion établie\n");
      pthread_cond_broadcast(&end_accept_cond);
    }
    if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", 436);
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
    printf("PDU data recu \n");
    send_ack(s, pdu, addr,
             "creation du pdu ACK:", "envoi du pdu ACK vers l'adresse :");
    app_buffer_put(pdu.payload);
    printf("data in the buffer\n");
  } else if (h.ack == 0 && state == ESTABLISHED) {
    printf("PDU data recu (Doublon)\n");
    send_ack(s, pdu, addr,
             "recreation du pdu ACK:", "renvoi du pdu ACK vers l'adresse :");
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
  display_brel_pdu(data, "creation du pdu data:");
  display_brel_sock_addr(s.dist_addr, "envoi du pdu data vers l'adresse :");
  int result = IP_send(data, s.dist_addr);
  printf("Packet envoye\n");
  if (version <= 1) return result;

  // Only another application thread could have changed the state since the
  // test above; the socket is then no longer connected.
  if (!transition(socket, ESTABLISHED, WAITING)) not_connected();
  ReceiveRecord received;
  for (;;) {
    pause_timeout();
    printf("%d\n", 278);
    if (!received.poll()) {
      printf("%d\n", 280);
      result = IP_send(data, s.dist_addr);
      printf("%d\n", 282);
      printf("Pas de pdu recu, envoi d'un doublon\n");
      continue;
    }
    printf("%d\n", 286);
    display_brel_pdu(received.pdu, "pdu reçu :");
    const brel_header& h = received.pdu.header;
    // A SYN-ACK repeated by a server that missed the handshake's last ACK
    // carries ack_num 0 too: it must never count as the acknowledgement.
    if (h.ack == 1 && h.syn == 0 && h.ack_num == widen(s.NoSeqLoc)) {
      printf("le bon Ack a été reçu\n");
      SocketFields next;
      next.seq_loc = toggle(s.NoSeqLoc);
      if (!transition(socket, WAITING, ESTABLISHED, next)) {
        report_stale(socket);
        return result;
      }
      display_enhanced_socket(socket_snapshot(socket),
                              "État du socket aprés la reception du ack");
      return result;
    }
    if (h.ack == 1 && h.syn == 1) {
      printf("PDU SYN ACK recu a nouveau (Doublon) \n");
      send_ack(s, received.pdu, s.dist_addr,
               "creation du pdu ACK:", "envoi du pdu ACK vers l'adresse :");
      continue;
    }
    printf("mauvais pdu reçu\n");
  }
}

// ---------------------------------------------------------------------------
// Delivery and close
// ---------------------------------------------------------------------------

int brel_recv(int socket, char* mesg, int max_mesg_size) {
  call_trace("brel_recv");
  if (!valid_socket(socket)) return -1;
  if (max_mesg_size < 0 || (mesg == nullptr && max_mesg_size > 0)) return -1;
  printf("procède au app_buffer_get\n");
  brel_payload into{mesg, max_mesg_size};
  int n = app_buffer_get(into);
  printf("payload récupéré\n");
  return n;
}

int brel_close(int socket) {
  printf("[BREL] Appel de la fonction :  brel_close\n");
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

const char* const PDU_RULE = "------------------------------------------";
const char* const BLOCK_RULE = "----------------------------------";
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
  if (!debug) return;
  printf("%s\n%s\n", PDU_RULE, prefix);
  printf("ACK Flag: %d\n", pdu.header.ack);
  printf("FIN Flag: %d\n", pdu.header.fin);
  printf("SYN Flag: %d\n", pdu.header.syn);
  printf("Source Port: %hu\n", pdu.header.source_port);
  printf("Destination Port: %hu\n", pdu.header.dest_port);
  printf("Sequence Number: %u\n", pdu.header.seq_num);
  printf("Acknowledgment Number: %u\n", pdu.header.ack_num);
  printf("Payload Size: %d\n", pdu.payload.size);
  // A negative size never reads the data.
  if (pdu.payload.size > 0) {
    printf("Payload Data: %.*s\n", text_len(pdu.payload.data, pdu.payload.size),
           text_of(pdu.payload.data));
  } else if (pdu.payload.size < 0) {
    printf("Payload Data: \n");
  } else {
    printf("Payload Data is NULL\n");
  }
  printf("%s\n", BLOCK_RULE);
}

void display_enhanced_socket(enhanced_socket sock, const char* prefix) {
  if (!debug) return;
  printf("%s\n%s\n", BLOCK_RULE, prefix);
  printf("Socket File Descriptor: %d\n", sock.socket.fd);
  printf("Socket Protocol State: %s\n", state_name(sock.socket.state));
  printf("Socket Address IP: %.*s\n",
         text_len(sock.socket.addr.ip_addr, sock.socket.addr.ip_addr_size),
         text_of(sock.socket.addr.ip_addr));
  printf("Socket Address Port: %hu\n", sock.socket.addr.port);
  printf("Remote Address IP: %.*s\n",
         text_len(sock.dist_addr.ip_addr, sock.dist_addr.ip_addr_size),
         text_of(sock.dist_addr.ip_addr));
  printf("Remote Address Port: %hu\n", sock.dist_addr.port);
  printf("Local Sequence Number: %d\n", sock.NoSeqLoc);
  printf("Remote Sequence Number: %d\n", sock.NoSeqDist);
  printf("%s\n", BLOCK_RULE);
}

void display_brel_sock_addr(brel_sock_addr addr, const char* prefix) {
  printf("%s\n", BLOCK_RULE);
  if (!debug) return;
  printf("%s\n", prefix);
  printf("IP Address: %.*s\n", text_len(addr.ip_addr, addr.ip_addr_size),
         text_of(addr.ip_addr));
  printf("Port: %hu\n", addr.port);
  printf("%s\n", BLOCK_RULE);
}
