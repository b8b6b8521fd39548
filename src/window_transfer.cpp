// Levels 5 and 6: the glue between the windows (window.cpp) and the link,
// with every trace line of these levels. A client's window is shared by its
// application thread (window_send, window_close) and its acknowledgement
// thread, under window_lock; the receivers' table is used by the server's
// reception thread only (window_receive) and needs no lock. See
// window_transfer.hpp.
#include "window_transfer.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "api/brel_core.hpp"
#include "api/clock.hpp"
#include "config.hpp"
#include "messages/messages.hpp"
#include "pdu.hpp"
#include "rto.hpp"
#include "trace_printers.hpp"
#include "window.hpp"

namespace {

std::unique_ptr<ReceiverWindow> receivers[BREL_MAX_SOCKETS];

// The time every timer of these levels reads: the engine's one clock.
WindowTime now() { return clock_now_ns(); }

// The first retransmission time-out: timeout milliseconds, as the receive
// counts it at every level (these levels have no pause to scale). Go-Back-N
// keeps it; Selective Repeat's follows the round trip from it.
WindowTime rto() {
  return static_cast<WindowTime>(timeout > 0 ? timeout : 1) * 1000000LL;
}

// The number a sequence field of the socket table starts the window with.
uint32_t first_number(int8_t bits) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bits)) % seq_space;
}

ReceiverWindow& receiver_of(int index, const enhanced_socket& s) {
  if (!receivers[index]) {
    receivers[index] = std::make_unique<ReceiverWindow>(
        receiver_window(first_number(s.NoSeqDist)));
  }
  return *receivers[index];
}

// The sending side of the client's socket: its window, shared by the
// application thread (window_send, window_close) and the acknowledgement
// thread (ack_thread), always under window_lock; every datagram of the
// window is sent under it too. The entry's copy, the level and the window
// are fixed when the side starts; so is the time-out at level 5, while at
// level 6 rto is the estimator's.
struct SenderSide {
  int socket = -1;
  enhanced_socket s{};
  int level = 0;
  int window = 0;
  WindowTime rto = 0;  // the time-out a timer starts with now
  RtoEstimator estimate;
  SenderWindow w;
  bool stop = false;  // the thread is to end
  int wake_fd = -1;   // written to wake the thread's wait
  // When the thread's wait ends by itself: the earliest timer it saw before
  // it last waited, -1 for a wait without end, 0 once woken (it looks at
  // the window again before it waits).
  WindowTime waits_until = 0;
  pthread_t thread{};

  void show_window() const {
    say<Msg::WINDOW_STATE>(w.base, w.next, in_flight(w), window);
  }

  void resend(uint32_t seq) {
    const WindowSlot* slot = sender_slot(w, seq, seq_space);
    if (slot == nullptr) return;
    brel_pdu pdu = data_pdu(s, seq, const_cast<char*>(slot->data.data()),
                            static_cast<int32_t>(slot->data.size()));
    display_brel_pdu(pdu, text(Text::TITLE_DATA_AGAIN));
    IP_send(pdu, s.dist_addr);
    say<Msg::WINDOW_RESENT>(seq);
  }

  // Sends again whatever has timed out by now. At level 6, when the oldest
  // message's timer has run out, the time-out doubles first, until the next
  // message acknowledged: the oldest goes again now, and every other timer of
  // the window follows the doubled time-out (sender_backed_off). Only the
  // oldest's: a window lost together would otherwise double it once for
  // each message.
  void fire_timers() {
    const WindowTime at = now();
    if (level == BREL_LEVEL_SR && !w.slots.empty() &&
        w.slots.front().deadline <= at && rto_backoff(estimate)) {
      rto = estimate.rto;
      sender_backed_off(w, rto, at);
      say<Msg::WINDOW_RTO_BACKOFF>(static_cast<long long>(rto / 1000));
    }
    std::vector<uint32_t> again = sender_expired(w, level, at, rto);
    if (again.empty()) return;
    if (level == BREL_LEVEL_GBN) {
      say<Msg::WINDOW_GBN_EXPIRED>(again.size(), again.front());
    }
    for (uint32_t seq : again) {
      if (level != BREL_LEVEL_GBN) {
        say<Msg::WINDOW_SR_EXPIRED>(seq);
      }
      resend(seq);
    }
  }

  void take(const brel_pdu& pdu) {
    display_brel_pdu(pdu, text(Text::TITLE_RECEIVED));
    const brel_header& h = pdu.header;
    if (h.ack == 1 && h.syn == 1) {
      // The server missed the handshake's last ACK: answer again.
      say<Msg::SYN_ACK_REPEAT>();
      send_ack(s, h.seq_num, s.dist_addr, Text::TITLE_ACK_MADE,
               Text::TITLE_ACK_TO);
      return;
    }
    if (h.ack != 1) {
      say<Msg::BAD_PDU>();
      return;
    }
    const WindowTime at = now();
    AckStep step = sender_ack(w, level, window, seq_space, h.ack_num, at, rto);
    switch (step.verdict) {
      case AckVerdict::kCumulative:
        say<Msg::WINDOW_ACK_CUMULATIVE>(h.ack_num);
        break;
      case AckVerdict::kSelective:
        say<Msg::WINDOW_ACK_SELECTIVE>(h.ack_num);
        break;
      case AckVerdict::kRepeat:
        say<Msg::WINDOW_ACK_REPEAT>(h.ack_num);
        return;
      case AckVerdict::kOutside:
        say<Msg::WINDOW_ACK_OUTSIDE>(h.ack_num);
        return;
    }
    if (step.acknowledged > 0) show_window();
    if (level != BREL_LEVEL_SR) return;
    // The round trip after the window: the ack's own lines stay together.
    if (step.sampled && rto_sample(estimate, step.rtt)) {
      rto = estimate.rto;
      sender_retime(w, rto);
      say<Msg::WINDOW_RTO_SAMPLE>(
          static_cast<long long>(rto / 1000), h.ack_num,
          static_cast<long long>(step.rtt / 1000),
          static_cast<long long>(estimate.srtt / 1000),
          static_cast<long long>(estimate.rttvar / 1000));
    } else if (!step.sampled && step.acknowledged > 0 &&
               rto_progress(estimate)) {
      // New timers start from the estimate again; the running ones keep
      // the deadlines the doubling gave them. Pulled back, they would all
      // run out at once and double the time-out again.
      rto = estimate.rto;
      say<Msg::WINDOW_RTO_PROGRESS>(static_cast<long long>(rto / 1000),
                                    h.ack_num);
    }
    for (uint32_t seq : sender_gaps(w, gap_resend, at, rto)) {
      say<Msg::WINDOW_SR_GAP>(seq, gap_resend);
      resend(seq);
    }
  }

  void wake() const {
    uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0) {
      // The counter is already set: the thread wakes all the same.
    }
  }
};

pthread_mutex_t window_lock = PTHREAD_MUTEX_INITIALIZER;
// Broadcast whenever the window changes (an ack, a time-out, a new message).
pthread_cond_t window_changed = PTHREAD_COND_INITIALIZER;
// The sending side of the process, if one runs: a process has one link and
// so one reader, and the thread serves one socket.
SenderSide* sender_side = nullptr;

class Locked {
 public:
  Locked() { pthread_mutex_lock(&window_lock); }
  ~Locked() { pthread_mutex_unlock(&window_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Datagrams the acknowledgement thread reads in one pass at most before it
// looks at its timers: everything already queued (the socket's default
// buffer holds some 256 acknowledgements), and no more, so that a peer
// sending without pause cannot keep the timers from running out. A read
// that finds nothing from the peer (a stranger's datagrams only, or one
// that is no PDU) ends the pass too: a stranger's flood costs one read's
// wait (1 ms), not a thousand.
constexpr int kReadsPerPass = 1024;

// One pass of the acknowledgement thread over what is queued. window_lock
// is taken at the first datagram taken and held to the pass's end (its
// time-outs, the next wait's deadline): one hold per pass, not one per
// acknowledgement, leaves the application thread fewer chances to find
// the window locked.
struct Pass {
  SenderSide* side;
  bool locked = false;
  bool stopped = false;  // the close has given its verdict

  void lock() {
    if (!locked) pthread_mutex_lock(&window_lock);
    locked = true;
  }
  void unlock() {
    if (locked) pthread_mutex_unlock(&window_lock);
    locked = false;
  }
};

// One acknowledgement (or repeated SYN-ACK) of a pass: false once the close
// has given its verdict, which ends the reading.
bool take_queued(const brel_pdu& pdu, void* context) {
  auto* pass = static_cast<Pass*>(context);
  pass->lock();
  if (pass->side->stop) {
    pass->stopped = true;
    return false;
  }
  pass->side->take(pdu);
  return true;
}

// Takes every datagram already queued, kReadsPerPass at most. Behind
// strangers' datagrams the peer's is waited for as one receive would (1
// ms), without the lock; what that receive finds ends the pass unless it is
// the peer's.
void read_queued(Pass* pass) {
  int reads = 0;
  while (reads < kReadsPerPass && !pass->stopped) {
    bool strangers = false;
    const int n =
        IP_recv_queued(kReadsPerPass - reads, take_queued, pass, &strangers);
    if (n < 0 || !strangers || pass->stopped) return;
    reads += n + 1;
    pass->unlock();
    brel_pdu pdu{};
    char area[IP_QUEUED_PAYLOAD];
    pdu.payload.data = area;
    pdu.payload.size = sizeof area;
    brel_sock_addr from{};
    if (IP_recv(&pdu, &from, 1) == -1) return;
    if (!take_queued(pdu, pass)) return;
  }
}

// The acknowledgement thread: the only reader of the client's link while a
// window is open. Waits for a datagram until the next timer runs out (or
// for ever while nothing is in flight, until woken), takes every datagram
// already queued (a few system calls for all of them) and only then sends
// again what has timed out: one read per pass would leave a wide window's
// acknowledgements unread behind copies of messages they acknowledge.
void* ack_thread(void* arg) {
  auto* side = static_cast<SenderSide*>(arg);
  Pass pass{side};
  pass.lock();
  for (;;) {
    if (side->stop) break;
    WindowTime limit = -1;  // without end
    WindowTime when = 0;
    side->waits_until = -1;
    if (next_deadline(side->w, side->level, &when)) {
      side->waits_until = when;
      limit = when - now();
      if (limit < 0) limit = 0;
    }
    pass.unlock();
    // The link's delayed datagrams leave from this wait too: the client's
    // application thread waits on the window, never in the link.
    const int ready = IP_wait(limit, side->wake_fd);
    if (ready < 0) return nullptr;
    if ((ready & IP_WAIT_WOKEN) != 0) {
      uint64_t count = 0;
      if (read(side->wake_fd, &count, sizeof count) < 0) {
        // Nothing to read: woken by someone else's read.
      }
    }
    if ((ready & IP_WAIT_DATAGRAM) != 0) read_queued(&pass);
    pass.lock();
    if (side->stop) break;  // the close has given its verdict
    side->fire_timers();
    pthread_cond_broadcast(&window_changed);
  }
  pass.unlock();
  return nullptr;
}

// The side of socket, started on its first message. Null when the thread
// cannot start (the message is then not sent). With window_lock held.
SenderSide* side_of(int level, int socket) {
  if (sender_side != nullptr) {
    return sender_side->socket == socket ? sender_side : nullptr;
  }
  auto side = std::make_unique<SenderSide>();
  side->socket = socket;
  side->s = socket_snapshot(socket);
  side->level = level;
  side->window = window_size;
  side->rto = rto();
  side->estimate = rto_estimator(
      side->rto, RtoBounds{static_cast<RtoTime>(rto_min_us) * 1000,
                           static_cast<RtoTime>(rto_max_us) * 1000});
  side->w = sender_window(first_number(side->s.NoSeqLoc));
  side->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  say<Msg::WINDOW_THREAD_START>();
  if (side->wake_fd < 0 ||
      pthread_create(&side->thread, nullptr, ack_thread, side.get()) != 0) {
    if (side->wake_fd >= 0) close(side->wake_fd);
    say<Msg::WINDOW_THREAD_FAILED>();
    return nullptr;
  }
  sender_side = side.release();
  return sender_side;
}

// Ends the acknowledgement thread and frees the side. Without window_lock.
void end_side() {
  SenderSide* side = nullptr;
  {
    Locked held;
    side = sender_side;
    if (side == nullptr) return;
    side->stop = true;
    side->wake();
  }
  pthread_join(side->thread, nullptr);
  close(side->wake_fd);
  {
    Locked held;
    sender_side = nullptr;
  }
  delete side;
  say<Msg::WINDOW_THREAD_END>();
}

}  // namespace

int window_send(int level, int socket, char* mesg, int mesg_size) {
  Locked held;
  SenderSide* side = side_of(level, socket);
  if (side == nullptr) return -1;
  if (window_full(side->w, side->window)) {
    say<Msg::WINDOW_FULL>();
    while (window_full(side->w, side->window)) {
      trace_cond_wait(&window_changed, &window_lock);
    }
  }
  uint32_t seq = sender_add(side->w, side->level, seq_space, mesg, mesg_size,
                            now(), side->rto);
  // The window keeps its copy for the copies sent again; the first leaves
  // from the caller's bytes, which are the same.
  const brel_pdu data = data_pdu(side->s, seq, mesg, mesg_size);
  int result = send_data(side->s, data);
  side->show_window();
  // The thread is woken only when this message's timer runs out before the
  // wait the thread is in would end by itself (an empty window: a wait
  // without end): a wake-up per message would cost two system calls and a
  // pass for nothing. Only this thread adds a timer while the other waits,
  // so the new one is the only one to compare: Go-Back-N's one timer, or
  // Selective Repeat's for this message.
  const WindowTime mine = side->level == BREL_LEVEL_GBN
                              ? side->w.timer
                              : side->w.slots.back().deadline;
  if (side->waits_until < 0 ||
      (side->waits_until > 0 && mine < side->waits_until)) {
    side->waits_until = 0;
    side->wake();
  }
  return result;
}

int window_close(int socket) {
  if (!valid_socket(socket) || sock_state(socket) != ESTABLISHED) return -1;
  int result = 0;
  bool ended = false;
  {
    Locked held;
    SenderSide* side = sender_side;
    if (side != nullptr && side->socket == socket) {
      ended = true;
      if (in_flight(side->w) > 0) {
        say<Msg::WINDOW_CLOSE_WAIT>(in_flight(side->w));
        side->w.stalled = 0;
        WindowTime moved = now();  // when the window last moved
        uint32_t left = in_flight(side->w);
        while (in_flight(side->w) > 0 &&
               (side->w.stalled < BREL_CLOSE_GIVE_UP ||
                now() - moved < BREL_CLOSE_GIVE_UP_MS * 1000000LL)) {
          // Every time-out broadcasts: the wait never outlasts one.
          trace_cond_wait(&window_changed, &window_lock);
          if (in_flight(side->w) < left) {
            left = in_flight(side->w);
            moved = now();
          }
        }
        result = in_flight(side->w) > 0 ? -1 : 0;
        if (result == -1) {
          say<Msg::WINDOW_CLOSE_GAVE_UP>(side->w.stalled, in_flight(side->w));
        } else {
          say<Msg::WINDOW_CLOSE_DONE>();
        }
      }
      // Nothing more is sent once the verdict is out.
      side->stop = true;
      side->wake();
    }
  }
  if (ended) end_side();
  SocketFields closed;
  closed.fd = -1;
  if (!transition(socket, ESTABLISHED, CLOSED, closed)) return -1;
  return result;
}

void window_rows(int level, int index, const enhanced_socket& s,
                 const brel_pdu& pdu, brel_sock_addr addr) {
  const brel_header& h = pdu.header;
  if (h.ack == 0 && h.syn == 0 && s.socket.state == ESTABLISHED) {
    window_receive(level, index, s, pdu, addr);
  } else {
    report_unexpected(s);  // a SYN is no data at these levels
  }
}

void window_receive(int level, int index, const enhanced_socket& s,
                    const brel_pdu& pdu, brel_sock_addr addr) {
  ReceiverWindow& r = receiver_of(index, s);
  const uint32_t seq = pdu.header.seq_num;
  DataStep step = receiver_data(r, level, window_size, seq_space, seq,
                                pdu.payload.data, pdu.payload.size);
  switch (step.verdict) {
    case DataVerdict::kInOrder:
      say<Msg::DATA_RECEIVED>();
      send_ack(s, step.ack_num, addr, Text::TITLE_ACK_MADE, Text::TITLE_ACK_TO);
      for (size_t i = 0; i < step.deliver.size(); ++i) {
        if (i > 0) {
          say<Msg::WINDOW_DELIVER_KEPT>(step.delivered_kept[i - 1]);
        }
        const std::vector<char>& bytes = step.deliver[i];
        app_buffer_put(brel_payload{const_cast<char*>(bytes.data()),
                                    static_cast<int32_t>(bytes.size())});
        say<Msg::DATA_BUFFERED>();
      }
      return;
    case DataVerdict::kKept:
      say<Msg::WINDOW_DATA_KEPT>(r.expected);
      send_ack(s, step.ack_num, addr, Text::TITLE_ACK_MADE, Text::TITLE_ACK_TO);
      return;
    case DataVerdict::kDiscarded:
      say<Msg::WINDOW_DATA_DISCARDED>(r.expected);
      send_ack(s, step.ack_num, addr, Text::TITLE_ACK_AGAIN,
               Text::TITLE_ACK_AGAIN_TO);
      return;
    case DataVerdict::kRepeat:
      say<Msg::DATA_REPEAT>();
      send_ack(s, step.ack_num, addr, Text::TITLE_ACK_AGAIN,
               Text::TITLE_ACK_AGAIN_TO);
      return;
    case DataVerdict::kOutside:
      say<Msg::WINDOW_DATA_OUTSIDE>(r.expected);
      return;
  }
}

void window_forget(int socket) {
  {
    Locked held;
    if (sender_side == nullptr || sender_side->socket != socket) {
      receivers[socket].reset();
      return;
    }
  }
  end_side();
  receivers[socket].reset();
}
