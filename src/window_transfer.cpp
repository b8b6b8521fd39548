// Levels 5 and 6: the glue between the windows (window.cpp) and the link,
// with every trace line of these levels. The senders' table is used by the
// client's application thread only (window_send, window_close), the
// receivers' table by the server's reception thread only (window_receive):
// neither needs a lock. See window_transfer.hpp.
#include "window_transfer.hpp"

#include <poll.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "api/brel_core.hpp"
#include "api/brel_core_internal.hpp"
#include "brel_internal.hpp"
#include "window.hpp"

#ifndef BREL_WINDOW
#define BREL_WINDOW 8
#endif
#ifndef BREL_SEQ_SPACE
#define BREL_SEQ_SPACE 4294967296ULL
#endif

int32_t window_size = BREL_WINDOW;
uint64_t seq_space = BREL_SEQ_SPACE;

namespace {

std::unique_ptr<SenderWindow> senders[BREL_MAX_SOCKETS];
std::unique_ptr<ReceiverWindow> receivers[BREL_MAX_SOCKETS];

WindowTime now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<WindowTime>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The retransmission time-out: timeout milliseconds, as the receive counts
// it at every level (these levels have no pause to scale).
WindowTime rto() {
  return static_cast<WindowTime>(timeout > 0 ? timeout : 1) * 1000000LL;
}

// The number a sequence field of the socket table starts the window with.
uint32_t first_number(int8_t bits) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bits)) % seq_space;
}

SenderWindow& sender_of(int socket, const enhanced_socket& s) {
  if (!senders[socket]) {
    senders[socket] =
        std::make_unique<SenderWindow>(sender_window(first_number(s.NoSeqLoc)));
  }
  return *senders[socket];
}

ReceiverWindow& receiver_of(int index, const enhanced_socket& s) {
  if (!receivers[index]) {
    receivers[index] = std::make_unique<ReceiverWindow>(
        receiver_window(first_number(s.NoSeqDist)));
  }
  return *receivers[index];
}

void send_ack(const enhanced_socket& s, uint32_t ack_num, brel_sock_addr addr,
              const char* pdu_title, const char* addr_title) {
  brel_pdu ack{};
  set_brel_pdu(&ack, s.socket.addr.port, s.dist_addr.port, BREL_NO_NUMBER,
               ack_num, 0, 1, 0, nullptr, 0);
  display_brel_pdu(ack, pdu_title);
  display_brel_sock_addr(addr, addr_title);
  IP_send(ack, addr);
}

// One client socket's sending side: its entry's copy and its window.
struct Sending {
  int socket;
  enhanced_socket s;
  SenderWindow& w;
  int level;

  brel_pdu data_pdu(const WindowSlot& slot) const {
    brel_pdu pdu{};
    set_brel_pdu(&pdu, s.socket.addr.port, s.dist_addr.port, slot.seq,
                 BREL_NO_NUMBER, 0, 0, 0, const_cast<char*>(slot.data.data()),
                 static_cast<int32_t>(slot.data.size()));
    return pdu;
  }

  void show_window() const {
    printf("fenetre : base %u, prochain %u, %u en vol sur %d\n", w.base, w.next,
           in_flight(w), window_size);
  }

  void resend(uint32_t seq) {
    const WindowSlot* slot = sender_slot(w, seq, seq_space);
    if (slot == nullptr) return;
    brel_pdu pdu = data_pdu(*slot);
    display_brel_pdu(pdu, "renvoi du pdu data:");
    IP_send(pdu, s.dist_addr);
    printf("Packet renvoye (seq %u)\n", seq);
  }

  // Sends again whatever has timed out by now.
  void fire_timers() {
    std::vector<uint32_t> again = sender_expired(w, level, now(), rto());
    if (again.empty()) return;
    if (level == BREL_LEVEL_GBN) {
      printf(
          "expiration du temporisateur, renvoi de la fenetre (%zu message(s) "
          "depuis %u)\n",
          again.size(), again.front());
    }
    for (uint32_t seq : again) {
      if (level != BREL_LEVEL_GBN) {
        printf("expiration du temporisateur du message %u, renvoi\n", seq);
      }
      resend(seq);
    }
  }

  void take(const brel_pdu& pdu) {
    display_brel_pdu(pdu, "pdu reçu :");
    const brel_header& h = pdu.header;
    if (h.ack == 1 && h.syn == 1) {
      // The server missed the handshake's last ACK: answer again.
      printf("PDU SYN ACK recu a nouveau (Doublon) \n");
      send_ack(s, h.seq_num, s.dist_addr,
               "creation du pdu ACK:", "envoi du pdu ACK vers l'adresse :");
      return;
    }
    if (h.ack != 1) {
      printf("mauvais pdu reçu\n");
      return;
    }
    AckStep step =
        sender_ack(w, level, window_size, seq_space, h.ack_num, now(), rto());
    switch (step.verdict) {
      case AckVerdict::kCumulative:
        printf("Ack cumulatif recu jusqu'a %u\n", h.ack_num);
        break;
      case AckVerdict::kSelective:
        printf("Ack recu pour le message %u\n", h.ack_num);
        break;
      case AckVerdict::kRepeat:
        printf("Ack duplique recu (%u), ignore\n", h.ack_num);
        return;
      case AckVerdict::kOutside:
        printf("Ack hors fenetre recu (%u), ignore\n", h.ack_num);
        return;
    }
    if (step.acknowledged > 0) show_window();
  }

  // One receive of at most ms milliseconds; true when a datagram came.
  bool receive(unsigned long ms) {
    char area[64];
    brel_pdu pdu{};
    pdu.payload.data = area;
    pdu.payload.size = sizeof area;
    brel_sock_addr from{};
    if (IP_recv(&pdu, &from, ms) == -1) return false;
    take(pdu);
    return true;
  }

  // Takes the datagrams already queued, without waiting, then sends again
  // what has timed out. The reads are bounded, so that a stranger's flood
  // cannot hold the sender here; what is left is read at the next call.
  void catch_up() {
    pollfd p{sys_socket, POLLIN, 0};
    for (int reads = 0; reads < 2 * window_size + 16; ++reads) {
      if (poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) break;
      if (!receive(1)) break;
    }
    fire_timers();
  }

  // Waits for one datagram until the next timer runs out at most, then
  // sends again what has timed out.
  void wait_once() {
    WindowTime when = 0;
    if (!next_deadline(w, level, &when)) return;
    WindowTime left = when - now();
    if (left > 0) {
      receive(static_cast<unsigned long>((left + 999999) / 1000000));
    }
    fire_timers();
  }
};

Sending sending(int socket) {
  const enhanced_socket s = socket_snapshot(socket);
  return Sending{socket, s, sender_of(socket, s), version};
}

}  // namespace

int window_send(int socket, char* mesg, int mesg_size) {
  Sending out = sending(socket);
  out.catch_up();
  if (window_full(out.w, window_size)) {
    printf("fenetre pleine, attente d'un ack\n");
    while (window_full(out.w, window_size)) out.wait_once();
  }
  uint32_t seq =
      sender_add(out.w, out.level, seq_space, mesg, mesg_size, now(), rto());
  brel_pdu data = out.data_pdu(*sender_slot(out.w, seq, seq_space));
  display_brel_pdu(data, "creation du pdu data:");
  display_brel_sock_addr(out.s.dist_addr, "envoi du pdu data vers l'adresse :");
  int result = IP_send(data, out.s.dist_addr);
  printf("Packet envoye\n");
  out.show_window();
  return result;
}

int window_close(int socket) {
  if (!valid_socket(socket) || sock_state(socket) != ESTABLISHED) return -1;
  int result = 0;
  if (senders[socket] && in_flight(*senders[socket]) > 0) {
    Sending out = sending(socket);
    printf("fermeture : attente de l'acquittement de %u message(s)\n",
           in_flight(out.w));
    out.w.stalled = 0;
    WindowTime moved = now();  // when the window last moved
    uint32_t left = in_flight(out.w);
    out.catch_up();
    while (in_flight(out.w) > 0 &&
           (out.w.stalled < BREL_CLOSE_GIVE_UP ||
            now() - moved < BREL_CLOSE_GIVE_UP_MS * 1000000LL)) {
      out.wait_once();
      if (in_flight(out.w) < left) {
        left = in_flight(out.w);
        moved = now();
      }
    }
    if (in_flight(out.w) > 0) {
      printf(
          "fermeture abandonnee apres %d expirations sans ack, %u message(s) "
          "non acquitte(s)\n",
          out.w.stalled, in_flight(out.w));
      result = -1;
    } else {
      printf("fermeture : tous les messages sont acquittes\n");
    }
  }
  SocketFields closed;
  closed.fd = -1;
  if (!transition(socket, ESTABLISHED, CLOSED, closed)) return -1;
  return result;
}

void window_receive(int index, const enhanced_socket& s, const brel_pdu& pdu,
                    brel_sock_addr addr) {
  ReceiverWindow& r = receiver_of(index, s);
  const uint32_t seq = pdu.header.seq_num;
  DataStep step = receiver_data(r, version, window_size, seq_space, seq,
                                pdu.payload.data, pdu.payload.size);
  switch (step.verdict) {
    case DataVerdict::kInOrder:
      printf("PDU data recu \n");
      send_ack(s, step.ack_num, addr,
               "creation du pdu ACK:", "envoi du pdu ACK vers l'adresse :");
      for (size_t i = 0; i < step.deliver.size(); ++i) {
        if (i > 0) {
          printf("message %u garde, livre dans l'ordre\n",
                 step.delivered_kept[i - 1]);
        }
        const std::vector<char>& bytes = step.deliver[i];
        app_buffer_put(brel_payload{const_cast<char*>(bytes.data()),
                                    static_cast<int32_t>(bytes.size())});
        printf("data in the buffer\n");
      }
      return;
    case DataVerdict::kKept:
      printf("PDU data hors sequence recu (garde), %u attendu\n", r.expected);
      send_ack(s, step.ack_num, addr,
               "creation du pdu ACK:", "envoi du pdu ACK vers l'adresse :");
      return;
    case DataVerdict::kDiscarded:
      printf("PDU data hors sequence recu (jete), %u attendu\n", r.expected);
      send_ack(s, step.ack_num, addr,
               "recreation du pdu ACK:", "renvoi du pdu ACK vers l'adresse :");
      return;
    case DataVerdict::kRepeat:
      printf("PDU data recu (Doublon)\n");
      send_ack(s, step.ack_num, addr,
               "recreation du pdu ACK:", "renvoi du pdu ACK vers l'adresse :");
      return;
    case DataVerdict::kOutside:
      printf("PDU data hors fenetre recu (ignore), %u attendu\n", r.expected);
      return;
  }
}

void window_forget(int socket) {
  senders[socket].reset();
  receivers[socket].reset();
}
