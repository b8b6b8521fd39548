// Fuzz target: one arbitrary datagram, handed to the dispatcher the way the
// reception thread hands it over, against a socket table prepared in every
// state that the dispatcher distinguishes.
//
// Input layout:
//   byte 0  bits 0-1: level (1, 2, 4, 2); bit 2: trace blocks on
//           bit 3: a window level instead, 5 (Go-Back-N) or with bit 4 set
//                  6 (Selective Repeat); its receiver starts afresh
//   byte 1  bits 0-2: state of the addressed socket (kPresets)
//           bit 3: no socket has the datagram's destination port
//           bit 4: all 1024 table entries handed out, the socket among
//                  the last two
//           bit 5: a second socket on the same port behind the first
//   rest    the datagram (fewer than 15 bytes never reach the dispatcher)
//
// The core runs in server mode, as it does under a real dispatcher, and this
// process plays the client on the other UDP port, so every acknowledgement and
// SYN-ACK that the dispatcher sends is read back and checked. After each
// input the delivery queue is empty, no socket is left half open and every
// resender thread has ended, so inputs do not affect one another.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "api/brel_core_internal.hpp"
#include "brel_internal.hpp"
#include "support/fake_peer.hpp"
#include "support/socket_preset.hpp"
#include "window_transfer.hpp"

namespace {

constexpr uint16_t kPeerPort = 1234;

struct Preset {
  protocol_state state;
  int8_t seq_dist;
};

const Preset kPresets[8] = {
    {IDLE, 0},        {WAITING, 0},     {ACCEPTING, 0}, {SYN_RECEIVED, 0},
    {ESTABLISHED, 0}, {ESTABLISHED, 1}, {CLOSED, 0},    {CLOSING, 0},
};

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "datagram_intake: %s\n", what);
  __builtin_trap();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// ---------------------------------------------------------------------------
// Resender threads. pthread_create is wrapped at link time so that the end of
// every SYN-ACK resender is known without polling: the thread leaves through
// pthread_exit, whose unwinding runs the guard's destructor.
// ---------------------------------------------------------------------------

pthread_mutex_t tesa_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t tesa_ended = PTHREAD_COND_INITIALIZER;
int tesa_live = 0;
int tesa_started = 0;  // resenders started by the current input

struct TesaStart {
  void* (*entry)(void*);
  void* arg;
};

struct TesaGuard {
  ~TesaGuard() {
    pthread_mutex_lock(&tesa_lock);
    --tesa_live;
    pthread_cond_broadcast(&tesa_ended);
    pthread_mutex_unlock(&tesa_lock);
  }
};

void* tesa_trampoline(void* p) {
  TesaStart start = *static_cast<TesaStart*>(p);
  free(p);
  TesaGuard guard;
  return start.entry(start.arg);
}

void wait_for_resenders() {
  pthread_mutex_lock(&tesa_lock);
  while (tesa_live > 0) pthread_cond_wait(&tesa_ended, &tesa_lock);
  pthread_mutex_unlock(&tesa_lock);
}

}  // namespace

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*,
                                     void* (*)(void*), void*);

extern "C" int __wrap_pthread_create(pthread_t* thread,
                                     const pthread_attr_t* attr,
                                     void* (*entry)(void*), void* arg) {
  if (entry != attente_ack) {
    return __real_pthread_create(thread, attr, entry, arg);
  }
  auto* start = static_cast<TesaStart*>(malloc(sizeof(TesaStart)));
  *start = {entry, arg};
  pthread_mutex_lock(&tesa_lock);
  ++tesa_live;
  pthread_mutex_unlock(&tesa_lock);
  int rc = __real_pthread_create(thread, attr, tesa_trampoline, start);
  pthread_mutex_lock(&tesa_lock);
  if (rc == 0) {
    ++tesa_started;
  } else {
    --tesa_live;
    free(start);
  }
  pthread_mutex_unlock(&tesa_lock);
  return rc;
}

namespace {

FakePeer* peer = nullptr;  // the client side, on the other UDP port

// Throws away whatever earlier inputs left in the peer's socket (late
// SYN-ACKs of a resender that has ended since).
void drain_peer() {
  while (peer->receive(std::chrono::milliseconds(0))) {
  }
}

bool is_syn_ack(const Bytes& d) {
  return d.size() >= 15 && d[12] == 1 && d[13] == 1;
}

// The next datagram that is not a resent SYN-ACK, if one comes in time.
std::optional<Bytes> next_reply(std::chrono::milliseconds wait) {
  for (;;) {
    std::optional<Bytes> d = peer->receive(wait);
    if (!d || !is_syn_ack(*d)) return d;
  }
}

// The entries prepared and compared: those handed out and the bait.
int checked_entries(int count) {
  return count < BREL_MAX_SOCKETS ? count + 1 : BREL_MAX_SOCKETS;
}

// toggle and widen are the engine's own (src/pdu.hpp).

// Fills the table: socket_desc entries, the addressed one at `target`. The
// entry after the last one handed out carries the datagram's port, as bait
// for a search that would look past the sockets handed out.
void prepare_table(const Preset& p, uint16_t port, int count, int target,
                   bool twin, uint16_t dest_port) {
  for (int i = 0; i < checked_entries(count); ++i) {
    memset(&tab_sockets[i], 0, sizeof tab_sockets[i]);
    make_established(i, i < count ? static_cast<uint16_t>(port + 1) : dest_port,
                     kPeerPort);
  }
  preset_socket(target, p.state, port, kPeerPort, 0, p.seq_dist);
  if (twin && target + 1 < count) {
    make_established(target + 1, port, kPeerPort, 0, toggle(p.seq_dist));
  }
  socket_desc.store(count);
}

// What the dispatcher must do with h against the table as prepared.
struct Outcome {
  int index = -1;
  bool queued = false;
  bool acked = false;
  uint32_t ack_num = 0;
  bool syn_acked = false;
  bool syn_ack_again = false;  // a repeated SYN answered: no resender runs
  protocol_state state = IDLE;
  int8_t seq_dist = 0;
};

Outcome expected(const brel_header& h) {
  Outcome o;
  for (int i = 0; i < socket_desc.load(); ++i) {
    if (tab_sockets[i].socket.addr.port == h.dest_port) {
      o.index = i;
      break;
    }
  }
  if (o.index >= 0) {
    o.state = tab_sockets[o.index].socket.state;
    o.seq_dist = tab_sockets[o.index].NoSeqDist;
  }
  const protocol_state st = o.state;
  if (version <= 1) {
    o.queued = true;
  } else if (h.syn == 1 && h.seq_num > 1) {
    // A SYN's number is a bit: any other is refused, nothing changes.
  } else if (h.syn == 1 && st == ACCEPTING) {
    o.syn_acked = true;
    o.state = SYN_RECEIVED;
    o.seq_dist = static_cast<int8_t>(h.seq_num & 0xFF);
  } else if (h.syn == 1 && st == SYN_RECEIVED) {
    o.syn_ack_again = true;
  } else if (h.ack == 1 && st == SYN_RECEIVED) {
    o.state = ESTABLISHED;
  } else if (version >= 5) {
    // A fresh receiver expects the socket's own number: one message, in
    // order, is delivered; one inside the window ahead or behind is only
    // acknowledged (level 5 with the last in order, level 6 with its own
    // number); anything else, a SYN included, gets nothing.
    if (h.ack == 0 && h.syn == 0 && st == ESTABLISHED) {
      const uint64_t space = seq_space;
      const uint64_t wide = static_cast<uint64_t>(window_size);
      const uint32_t first =
          static_cast<uint32_t>(static_cast<uint8_t>(o.seq_dist) % space);
      const uint64_t ahead = (h.seq_num + space - first) % space;
      const uint64_t behind = (first + space - h.seq_num) % space;
      const uint32_t before =
          static_cast<uint32_t>((first + space - 1) % space);
      o.queued = ahead == 0;
      o.acked = ahead < wide || (behind >= 1 && behind <= wide);
      o.ack_num = ahead != 0 && version == 5 ? before : h.seq_num;
    }
  } else if (h.ack == 0 && st == ESTABLISHED) {
    o.acked = true;
    o.ack_num = h.seq_num;
    if (h.seq_num == widen(o.seq_dist)) {
      o.queued = true;
      o.seq_dist = toggle(o.seq_dist);
    }
  }
  return o;
}

Bytes encode(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack, uint8_t syn,
             uint8_t ackf) {
  brel_pdu pdu{};
  set_brel_pdu(&pdu, sp, dp, seq, ack, syn, ackf, 0, nullptr, 0);
  return pdu_bytes(pdu);
}

// Empties the delivery queue; returns the entries taken, oldest first.
std::vector<Bytes> drain_queue() {
  std::vector<Bytes> out;
  static char area[payload_size + 1];
  for (;;) {
    pthread_mutex_lock(&lock);
    bool empty = TAILQ_EMPTY(&app_buffer_head);
    pthread_mutex_unlock(&lock);
    if (empty) return out;
    int n = app_buffer_get({area, static_cast<int32_t>(sizeof area)});
    out.emplace_back(area, area + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The traces are heavy and are not what is checked here.
  if (freopen("/dev/null", "w", stdout) == nullptr) fail("no /dev/null");
  timeout = 0;  // resender passes without a pause
  set_loss_rate(0);
  set_dispatcher(process_received_PDU);  // as brel_socket does
  if (initialize_components(SERVER) != 1) {
    fail("core does not start (UDP port 13487 in use?)");
  }
  peer = new FakePeer(BREL_CLIENT_UDP_PORT, BREL_SERVER_UDP_PORT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 + BREL_HEADER_SIZE) return -1;
  static const int8_t kLevels[4] = {1, 2, 4, 2};
  version = kLevels[data[0] & 3];
  if (data[0] & 8) version = (data[0] & 16) ? 6 : 5;
  debug = (data[0] >> 2) & 1;
  const Preset& preset = kPresets[data[1] & 7];
  const bool port_found = !(data[1] & 8);
  const bool full = data[1] & 16;
  const bool twin = data[1] & 32;

  // The datagram as the reception thread holds it: header decoded, payload
  // at most the thread's capacity (the thread hands on no longer one: the
  // input is cut to it), in a buffer of exactly that size.
  std::vector<char> datagram(data + 2, data + size);
  ip_payload raw{datagram.data(), static_cast<int32_t>(datagram.size())};
  if (raw.size > BREL_HEADER_SIZE + payload_size) {
    raw.size = BREL_HEADER_SIZE + payload_size;
  }
  brel_pdu pdu{};
  pdu.header = get_brel_header(raw);
  pdu.payload = get_brel_data(raw);
  const brel_header& h = pdu.header;
  brel_sock_addr from{"localhost", BREL_LOCALHOST_SIZE, h.source_port};

  const uint16_t port = port_found ? h.dest_port : h.dest_port ^ 0x8000;
  const int count = full ? BREL_MAX_SOCKETS : 2;
  const int target = full ? BREL_MAX_SOCKETS - 2 : 0;
  prepare_table(preset, port, count, target, twin, h.dest_port);
  static enhanced_socket before[BREL_MAX_SOCKETS];
  memcpy(before, tab_sockets, sizeof tab_sockets);
  const Outcome want = expected(h);
  if (want.index >= 0) window_forget(want.index);
  drain_peer();
  tesa_started = 0;

  process_received_PDU(pdu, from);

  // A resender that could not start leaves the socket SYN_RECEIVED all the
  // same.
  pthread_mutex_lock(&tesa_lock);
  const int started = tesa_started;
  pthread_mutex_unlock(&tesa_lock);
  check(started <= (want.syn_acked ? 1 : 0), "resender started without a SYN");
  if (want.index >= 0) {
    protocol_state now = sock_state(want.index);
    check(now == want.state, "wrong state after the PDU");
    // Ends the resender at its next pass.
    if (now == SYN_RECEIVED) transition(want.index, SYN_RECEIVED, ESTABLISHED);
    check(socket_snapshot(want.index).NoSeqDist == want.seq_dist,
          "wrong NoSeqDist");
  }
  wait_for_resenders();

  check(socket_desc.load() == count, "socket_desc changed");
  for (int i = 0; i < checked_entries(count); ++i) {
    if (i == want.index) continue;
    check(memcmp(&before[i], &tab_sockets[i], sizeof before[i]) == 0,
          "a socket that was not addressed changed");
  }

  std::vector<Bytes> queued = drain_queue();
  check(queued.size() == (want.queued ? 1U : 0U), "wrong number queued");
  if (want.queued) {
    const Bytes payload(pdu.payload.data, pdu.payload.data + pdu.payload.size);
    check(queued[0] == payload, "queued bytes differ from the payload");
  }

  const enhanced_socket& s = before[want.index < 0 ? 0 : want.index];
  if (want.syn_acked) {
    std::optional<Bytes> d = peer->receive(std::chrono::seconds(2));
    check(d.has_value(), "no SYN-ACK");
    check(*d == encode(s.socket.addr.port, h.source_port, 0,
                       widen(want.seq_dist), 1, 1),
          "wrong SYN-ACK");
  }
  if (want.syn_ack_again) {
    std::optional<Bytes> d = peer->receive(std::chrono::seconds(2));
    check(d.has_value(), "no SYN-ACK for the repeated SYN");
    check(*d == encode(s.socket.addr.port, s.dist_addr.port, widen(s.NoSeqLoc),
                       widen(s.NoSeqDist), 1, 1),
          "wrong SYN-ACK for the repeated SYN");
  }
  if (want.acked) {
    std::optional<Bytes> d = next_reply(std::chrono::seconds(2));
    check(d.has_value(), "no acknowledgement");
    check(*d == encode(s.socket.addr.port, s.dist_addr.port, BREL_NO_NUMBER,
                       want.ack_num, 0, 1),
          "wrong acknowledgement");
  }
  check(!next_reply(std::chrono::milliseconds(0)), "unexpected datagram sent");

  free(pdu.payload.data);
  return 0;
}
