// The handshake (see handshake.hpp).
#include "handshake.hpp"

#include <cstdlib>

#include "api/clock.hpp"
#include "pdu.hpp"
#include "trace_printers.hpp"

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t end_accept_cond = PTHREAD_COND_INITIALIZER;
pthread_t attente_ack_tid;

namespace {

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

int handshake_connect(int socket, brel_sock_addr addr) {
  SocketFields peer;
  peer.dist_addr = addr;
  peer.seq_loc = 0;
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
    clock_pause();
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
      send_ack(s, h.seq_num, addr, Text::TITLE_ACK_MADE, Text::TITLE_ACK_TO);
      // Every SYN-ACK found sets the bit and the state, whatever the state.
      SocketFields answered;
      answered.seq_dist = as_bit(h.seq_num);
      transition_any(socket, ESTABLISHED, answered);
      clock_pause();
    } else {
      say<Msg::NOT_SYN_ACK>();
    }
  }
}

void handshake_accept(int socket, const enhanced_socket& accepting) {
  transition_any(socket, ACCEPTING);
  display_enhanced_socket(accepting, text(Text::TITLE_ACCEPTING));
  // The test that decides to wait is made under mutex, which the dispatcher
  // holds while it sets ESTABLISHED, writes its trace line and broadcasts:
  // no wake-up is missed, and that line is out before this returns.
  trace_before_block();  // the accept waits for a client, as a rule
  if (pthread_mutex_lock(&mutex) != 0) error(text(Text::CAUSE_LOCK), 133);
  while (sock_state(socket) != ESTABLISHED) {
    pthread_cond_wait(&end_accept_cond, &mutex);
  }
  if (pthread_mutex_unlock(&mutex) != 0) error(text(Text::CAUSE_UNLOCK), 135);
}

bool syn_rows(int index, const enhanced_socket& s, const brel_pdu& pdu,
              brel_sock_addr addr) {
  const protocol_state state = s.socket.state;
  const brel_header& h = pdu.header;
  if (h.syn == 1 && !is_bit(h.seq_num)) {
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
  } else {
    return false;
  }
  return true;
}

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
    clock_pause();
  }
}
