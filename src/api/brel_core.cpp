#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/brel_core_internal.hpp"
#include "api/clock.hpp"
#include "api/link.hpp"
#include "api/send_batch.hpp"
#include "api/wire.hpp"
#include "messages/messages.hpp"

int initialized = -1;
int sys_socket = -1;
sockaddr_in remote_addr{};
pthread_t listen_th;

tailhead app_buffer_head = TAILQ_HEAD_INITIALIZER(app_buffer_head);
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t buffer_empty_cond = PTHREAD_COND_INITIALIZER;

namespace {
// Where the reception thread hands every datagram from the peer; set by the
// engine before it starts the core.
std::atomic<pdu_handler> dispatcher{nullptr};
}  // namespace

void set_dispatcher(pdu_handler handler) { dispatcher = handler; }

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

namespace {

// Why the last start-up failed: "<step>: <the system's error text>".
char start_failure[192] = "";

void record_failure(const char* step, const char* cause) {
  snprintf(start_failure, sizeof start_failure, "%s: %s", step, cause);
}

// Fills remote_addr with the first IPv4 address of "localhost" and the given
// port. Returns false when the name does not resolve.
bool set_peer(uint16_t port) {
  memset(&remote_addr, 0, sizeof remote_addr);
  remote_addr.sin_family = AF_INET;
  remote_addr.sin_port = htons(port);
  errno = 0;
  hostent* host = gethostbyname("localhost");
  if (host == nullptr) {
    // NETDB_INTERNAL: a system call failed (no descriptor left to read the
    // host files, for one), and errno says which error.
    const bool system = h_errno == NETDB_INTERNAL && errno != 0;
    record_failure("look up localhost",
                   system ? strerror(errno) : hstrerror(h_errno));
    return false;
  }
  if (host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr ||
      host->h_length > static_cast<int>(sizeof remote_addr.sin_addr)) {
    record_failure("look up localhost", "no IPv4 address");
    return false;
  }
  memcpy(&remote_addr.sin_addr, host->h_addr_list[0], host->h_length);
  return true;
}

// Binds sys_socket to the loopback address only: the one peer lives on this
// host, so nothing else needs to reach the socket.
bool bind_local(uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(sys_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) ==
      0) {
    return true;
  }
  char step[32];
  snprintf(step, sizeof step, "bind UDP port %u", static_cast<unsigned>(port));
  record_failure(step, strerror(errno));
  return false;
}

// Throws away every queued entry (server start-up starts from an empty queue).
void reset_queue() {
  while (app_buffer_entry* e = TAILQ_FIRST(&app_buffer_head)) {
    TAILQ_REMOVE(&app_buffer_head, e, entries);
    free(e->bf.data);
    free(e);
  }
  TAILQ_INIT(&app_buffer_head);
  pthread_cond_init(&buffer_empty_cond, nullptr);
}

// The link's output: one datagram to the peer, held on the reception
// thread until it next waits.
int send_to_peer(const char* bytes, int size) {
  if (send_batch_holding()) {
    return send_batch_put(sys_socket, remote_addr, bytes, size);
  }
  return static_cast<int>(sendto(sys_socket, bytes, size, 0,
                                 reinterpret_cast<sockaddr*>(&remote_addr),
                                 sizeof remote_addr));
}

// A failed start leaves nothing open: the next call starts over.
int fail_start() {
  close(sys_socket);
  sys_socket = -1;
  initialized = -1;
  return -1;
}

// A UDP socket on a descriptor above 2, close-on-exec. A process started
// with standard input, output or error closed would otherwise get its socket
// there: its line reader would read datagrams as input, or its trace would
// be written into the socket.
int open_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    record_failure("open UDP socket", strerror(errno));
    return fd;
  }
  if (fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) record_failure("move UDP socket above 2", strerror(errno));
  close(fd);
  return moved;
}

}  // namespace

const char* initialize_failure() { return start_failure; }

int initialize_components(start_mode mode) {
  if (initialized != -1) return initialized;
  start_failure[0] = '\0';
  link_set_output(send_to_peer);
  link_start();
  sys_socket = open_socket();
  if (sys_socket < 0) return -1;
  initialized = 1;
  if (mode == SERVER) {
    reset_queue();
    if (!bind_local(BREL_SERVER_UDP_PORT)) return fail_start();
    if (!set_peer(BREL_CLIENT_UDP_PORT)) return fail_start();
    static char thread_arg[] = "1";
    int started = pthread_create(&listen_th, nullptr, listening, thread_arg);
    if (started != 0) {
      record_failure("start the reception thread", strerror(started));
      return fail_start();
    }
  } else {
    if (!set_peer(BREL_SERVER_UDP_PORT)) return fail_start();
    if (!bind_local(BREL_CLIENT_UDP_PORT)) return fail_start();
  }
  return initialized;
}

int IP_send(brel_pdu pk, brel_sock_addr /*addr: the peer is fixed*/) {
  if (initialized == -1) return -1;
  int sent = link_send(pk);
  return sent == -1 ? -1 : sent - BREL_HEADER_SIZE;
}

int full_send(brel_payload buff) {
  if (initialized == -1) return -1;
  return send_to_peer(buff.data, buff.size);
}

namespace {

// Datagrams still read, without waiting, once the time-out has run out: a
// burst from strangers queued ahead of the peer's datagram must not hide it,
// and a flood faster than the reader must not hold the receive for ever.
// The default receive buffer holds 256 datagrams of a header's size.
constexpr int LATE_READS = 1024;

// Waits at most ns (below 0: without end) for a datagram on the socket: 1
// when one is queued, 0 when the wait ended without one (time-out or
// signal), -1 on failure. The link hands its delayed datagrams to the socket
// meanwhile; without a delay rule an endless wait is left to the read. The
// reception thread, which holds its datagrams, waits here only: what it
// holds leaves first, the delayed ones as they fall due.
int readable_within(long long ns) {
  send_batch_wait_begin(sys_socket);
  const int seen = clock_wait(sys_socket, -1, ns);
  send_batch_wait_end();
  return seen;
}

bool from_peer(const sockaddr_in& from, socklen_t from_len) {
  return from_len == sizeof from && from.sin_family == AF_INET &&
         from.sin_port == remote_addr.sin_port &&
         from.sin_addr.s_addr == remote_addr.sin_addr.s_addr;
}

// The next datagram from the peer into buf, its whole length (more than size
// when it was cut), or -1 once the time-out (ms, 0 for none) has run out in
// total or the socket fails.
// Datagrams from anyone else are read and dropped without ending the wait.
// The waiting is done in poll against the monotonic deadline, and every read
// of a wait with a time-out is one that does not block: the socket keeps no
// time-out of its own (SO_RCVTIMEO, counted in clock ticks, would wait up
// to several for 1 ms, and setting it cost a system call per receive).
ssize_t receive_from_peer(char* buf, size_t size, unsigned long timeout) {
  // Some 35 years at most, so that the deadline cannot overflow.
  const unsigned long capped = timeout < (1UL << 40) ? timeout : (1UL << 40);
  const long long deadline =
      clock_now_ns() + static_cast<long long>(capped) * 1000000LL;
  int late = 0;  // datagrams read since the deadline
  for (;;) {
    int flags = 0;
    if (timeout != 0) {
      long long left = deadline - clock_now_ns();
      if (left <= 0) {
        if (late++ == LATE_READS) return -1;
      } else {
        int ready = readable_within(left);
        if (ready < 0) return -1;
        if (ready == 0) continue;  // the clock says whether time is up
      }
      flags = MSG_DONTWAIT;
    } else if (readable_within(-1) < 0) {
      return -1;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC: the datagram's whole length, also when it did not fit.
    ssize_t n = recvfrom(sys_socket, buf, size, flags | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;  // failure
      if (late > 0) return -1;  // nothing queued once the time-out ran out
      continue;                 // poll saw a datagram that is gone again
    }
    if (from_peer(from, from_len)) return n;
  }
}

}  // namespace

int IP_wait(long long ns, int wake_fd) {
  if (initialized == -1) return -1;
  const int seen = clock_wait(sys_socket, wake_fd, ns);
  if (seen <= 0) return seen;
  return ((seen & CLOCK_READABLE) != 0 ? IP_WAIT_DATAGRAM : 0) |
         ((seen & CLOCK_WOKEN) != 0 ? IP_WAIT_WOKEN : 0);
}

int IP_recv(brel_pdu* pk, brel_sock_addr* addr, unsigned long timeout) {
  if (initialized == -1) return -1;
  const int capacity = pk->payload.size;
  // Up to the largest message the datagram is read on the stack; only a
  // larger capacity costs an allocation.
  char stack_buf[BREL_HEADER_SIZE + BREL_MAX_MESSAGE];
  char* buf = capacity >= 0 && capacity <= BREL_MAX_MESSAGE
                  ? stack_buf
                  : static_cast<char*>(malloc(capacity + BREL_HEADER_SIZE));
  int result = -1;
  if (buf != nullptr) {
    const size_t size = static_cast<size_t>(capacity + BREL_HEADER_SIZE);
    ssize_t n = receive_from_peer(buf, size, timeout);
    // A datagram too short to hold a header, or too long for the capacity,
    // ends the wait with nothing: a cut message is never passed on.
    if (n >= BREL_HEADER_SIZE && static_cast<size_t>(n) <= size) {
      pk->header = wire_read_header(buf);
      pk->payload.size = static_cast<int32_t>(n) - BREL_HEADER_SIZE;
      if (pk->payload.size > 0) {
        memcpy(pk->payload.data, buf + BREL_HEADER_SIZE, pk->payload.size);
      }
      if (addr != nullptr) {
        addr->ip_addr = "localhost";
        addr->ip_addr_size = BREL_LOCALHOST_SIZE;
        addr->port = pk->header.source_port;
      }
      result = pk->payload.size;
    }
  }
  if (buf != stack_buf) free(buf);
  say<Msg::CORE_RECV_DONE>();
  return result;
}

namespace {

// Datagrams one recvmmsg call reads at most: more than a window's worth of
// acknowledgements at the shipped window sizes, little stack.
constexpr int QUEUED_BATCH = 64;

// One datagram of a batch: the header, the payload, and one byte more, so
// that a datagram too long for the payload shows by its length.
constexpr int QUEUED_DATAGRAM = BREL_HEADER_SIZE + IP_QUEUED_PAYLOAD + 1;

// Whether a datagram of length bytes read into bytes is a PDU the queued
// read passes on; the caller has said its line.
bool queued_pdu(char* bytes, size_t length, bool cut, brel_pdu* pdu) {
  // Too short for a header, or too long for the payload: IP_recv's
  // reception error, and nothing is passed on.
  if (length < BREL_HEADER_SIZE || length > QUEUED_DATAGRAM - 1 || cut) {
    return false;
  }
  pdu->header = wire_read_header(bytes);
  pdu->payload.data = bytes + BREL_HEADER_SIZE;
  pdu->payload.size = static_cast<int32_t>(length) - BREL_HEADER_SIZE;
  return true;
}

// Points the first count entries of a recvmmsg batch at their buffers and
// their senders' addresses.
template <size_t N>
void aim_batch(mmsghdr* batch, iovec* parts, sockaddr_in* senders,
               char (*bytes)[N], int count) {
  for (int i = 0; i < count; ++i) {
    parts[i] = {bytes[i], N};
    batch[i] = {};
    batch[i].msg_hdr.msg_name = &senders[i];
    batch[i].msg_hdr.msg_namelen = sizeof senders[i];
    batch[i].msg_hdr.msg_iov = &parts[i];
    batch[i].msg_hdr.msg_iovlen = 1;
  }
}

}  // namespace

int IP_recv_queued(int most, queued_handler take, void* context,
                   bool* strangers_last) {
  *strangers_last = false;
  if (initialized == -1) return -1;
  char bytes[QUEUED_BATCH][QUEUED_DATAGRAM];
  iovec parts[QUEUED_BATCH];
  sockaddr_in senders[QUEUED_BATCH];
  mmsghdr batch[QUEUED_BATCH];
  int read = 0;
  while (read < most) {
    const int ask = most - read < QUEUED_BATCH ? most - read : QUEUED_BATCH;
    aim_batch(batch, parts, senders, bytes, ask);
    int n = recvmmsg(sys_socket, batch, ask, MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      say<Msg::CORE_RECV_DONE>();  // the receive that failed
      return -1;
    }
    if (n < 0) n = 0;
    // Nothing at all: the receive that would wait for it is the caller's.
    bool strangers = read == 0 && n == 0;
    read += n;
    bool taken = false;
    for (int i = 0; i < n; ++i) {
      const msghdr& h = batch[i].msg_hdr;
      if (!from_peer(senders[i], h.msg_namelen)) {
        strangers = true;
        continue;
      }
      strangers = false;
      say<Msg::CORE_RECV_DONE>();
      brel_pdu pdu{};
      if (!queued_pdu(bytes[i], batch[i].msg_len,
                      (h.msg_flags & MSG_TRUNC) != 0, &pdu)) {
        continue;
      }
      taken = true;
      if (!take(pdu, context)) return read;
    }
    if (strangers) {
      *strangers_last = true;
      return read;
    }
    // The queue drained, or nothing in this call but PDUs that are none.
    if (n < ask || !taken) break;
  }
  return read;
}

// ---------------------------------------------------------------------------
// Delivery queue
// ---------------------------------------------------------------------------

int min_size(int s1, int s2) { return s2 < s1 ? s2 : s1; }

namespace {

// Readers waiting in app_buffer_get for an entry; under lock. A put wakes
// only when one waits: a futex call per message for nobody otherwise.
int readers_waiting = 0;
// Set in the reception thread: its puts leave the wake-up to it until it is
// about to block (app_buffer_wake), so that a burst read in one call wakes
// the reader once, not once per message.
thread_local bool put_defers_wake = false;
// A put of this thread found a reader waiting and did not wake it yet.
thread_local bool wake_due = false;

}  // namespace

int app_buffer_put(brel_payload bf) {
  auto* e = static_cast<app_buffer_entry*>(malloc(sizeof(app_buffer_entry)));
  if (e == nullptr) return -1;
  e->bf.size = bf.size;
  e->bf.data = static_cast<char*>(malloc(bf.size > 0 ? bf.size : 1));
  if (e->bf.data == nullptr) {
    free(e);
    return -1;
  }
  if (bf.size > 0) memcpy(e->bf.data, bf.data, bf.size);
  pthread_mutex_lock(&lock);
  TAILQ_INSERT_TAIL(&app_buffer_head, e, entries);
  const bool waiting = readers_waiting > 0;
  pthread_mutex_unlock(&lock);
  if (!waiting) return 0;
  if (put_defers_wake) {
    wake_due = true;
  } else {
    // Every reader waiting looks again: one of them takes the entry.
    pthread_cond_broadcast(&buffer_empty_cond);
  }
  return 0;
}

void app_buffer_wake() {
  if (!wake_due) return;
  wake_due = false;
  // The readers counted as waiting registered with the condition before
  // the puts saw them: the wake-up reaches them, however late.
  pthread_cond_broadcast(&buffer_empty_cond);
}

int app_buffer_get(brel_payload app_buff) {
  pthread_mutex_lock(&lock);
  while (TAILQ_FIRST(&app_buffer_head) == nullptr) {
    ++readers_waiting;
    trace_cond_wait(&buffer_empty_cond, &lock);
    --readers_waiting;
  }
  app_buffer_entry* e = TAILQ_FIRST(&app_buffer_head);
  int n = min_size(e->bf.size, app_buff.size);
  if (n > 0) memcpy(app_buff.data, e->bf.data, n);
  TAILQ_REMOVE(&app_buffer_head, e, entries);
  pthread_mutex_unlock(&lock);
  free(e->bf.data);
  free(e);
  return n;
}

// ---------------------------------------------------------------------------
// Reception thread (server mode)
// ---------------------------------------------------------------------------

namespace {

// Datagrams the reception thread reads in one call at most: what queues up
// while it handles the ones before, a window's worth and more.
constexpr int RECEPTION_BATCH = 32;
// One datagram: the header, the largest payload, and one byte more, so that
// a datagram too long for the thread's buffer shows by its length.
constexpr int RECEPTION_DATAGRAM = BREL_HEADER_SIZE + payload_size + 1;

// The reception thread's reads, as long as the process lives: up to
// RECEPTION_BATCH datagrams in one recvmmsg call, handed on one by one.
// Reception thread only.
class ReceptionReads {
 public:
  // The next datagram from the peer: its bytes and its whole length (more
  // than RECEPTION_DATAGRAM - 1 when it was cut); waits without end when
  // none is queued (see IP_recv with no time-out); -1 when the socket
  // fails. Strangers' datagrams are dropped.
  ssize_t next(const char** bytes) {
    for (;;) {
      while (next_ < count_) {
        const int i = next_++;
        const msghdr& h = batch_[i].msg_hdr;
        if (!from_peer(senders_[i], h.msg_namelen)) continue;
        *bytes = bytes_[i];
        const bool cut = (h.msg_flags & MSG_TRUNC) != 0;
        return cut ? RECEPTION_DATAGRAM : batch_[i].msg_len;
      }
      if (!refill()) return -1;
    }
  }

 private:
  // Blocks until a datagram is queued (the link's delayed datagrams leave
  // meanwhile), then reads every one queued, up to RECEPTION_BATCH.
  bool refill() {
    next_ = count_ = 0;
    // The answers to the batch before leave ahead of the reader's wake-up
    // for its messages (the wait would send them too, after it).
    send_batch_flush(sys_socket);
    app_buffer_wake();
    if (readable_within(-1) < 0) return false;
    aim_batch(batch_, parts_, senders_, bytes_, RECEPTION_BATCH);
    // MSG_WAITFORONE: blocks for the first, takes the rest already queued.
    const int n =
        recvmmsg(sys_socket, batch_, RECEPTION_BATCH, MSG_WAITFORONE, nullptr);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    count_ = n;
    return true;
  }

  char bytes_[RECEPTION_BATCH][RECEPTION_DATAGRAM];
  iovec parts_[RECEPTION_BATCH];
  sockaddr_in senders_[RECEPTION_BATCH];
  mmsghdr batch_[RECEPTION_BATCH];
  int count_ = 0;
  int next_ = 0;
};

}  // namespace

void* listening(void* /*arg*/) {
  say<Msg::CORE_RECEPTION_START>();
  put_defers_wake = true;
  send_batch_hold();
  static ReceptionReads reads;
  brel_sock_addr remote{"localhost", BREL_LOCALHOST_SIZE, 0};
  for (;;) {
    say<Msg::CORE_RECV_BEGIN>();
    // What IP_recv with no time-out does, a batch of datagrams a call.
    const char* bytes = nullptr;
    const ssize_t n = reads.next(&bytes);
    say<Msg::CORE_RECV_DONE>();
    say<Msg::CORE_RECV_END>();
    // A datagram too short to hold a header, or too long for the buffer,
    // is a reception error: a cut message is never passed on.
    if (n < BREL_HEADER_SIZE || n > RECEPTION_DATAGRAM - 1) {
      say<Msg::CORE_RECV_ERROR>();
      continue;
    }
    brel_pdu pdu{};
    pdu.header = wire_read_header(bytes);
    pdu.payload.data = const_cast<char*>(bytes) + BREL_HEADER_SIZE;
    pdu.payload.size = static_cast<int32_t>(n) - BREL_HEADER_SIZE;
    remote.port = pdu.header.source_port;
    // One load: clang takes a call on the atomic itself as ambiguous.
    pdu_handler handle = dispatcher.load();
    if (handle != nullptr) handle(pdu, remote);
  }
}
