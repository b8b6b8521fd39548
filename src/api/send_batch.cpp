// The held datagrams of a thread (see send_batch.hpp).
#include "api/send_batch.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "brel_types.hpp"

namespace {

// Datagrams held at most: the reception thread's batch of reads, one answer
// each; a longer pass is sent in several calls.
constexpr int kHeld = 32;
// The largest datagram: a data PDU with the largest message.
constexpr int kHeldBytes = BREL_HEADER_SIZE + BREL_MAX_MESSAGE;

struct Held {
  char bytes[kHeld][kHeldBytes];
  iovec parts[kHeld];
  sockaddr_in to[kHeld];
  mmsghdr msgs[kHeld];
  int count = 0;
};

// The holding thread's datagrams; null on every other thread.
thread_local Held* held = nullptr;
// The thread waits (send_batch_wait_begin): it sends at once meanwhile.
thread_local bool waiting = false;

}  // namespace

void send_batch_hold() {
  // The thread's own, for as long as it runs. Without the memory for it
  // the thread's datagrams leave one by one, as before.
  static thread_local std::unique_ptr<Held> own;
  if (!own) own.reset(new (std::nothrow) Held);
  held = own.get();
}

bool send_batch_holding() { return held != nullptr && !waiting; }

int send_batch_put(int fd, const sockaddr_in& to, const char* bytes, int size) {
  if (size < 0 || size > kHeldBytes) {
    send_batch_flush(fd);
    return static_cast<int>(sendto(fd, bytes, static_cast<size_t>(size), 0,
                                   reinterpret_cast<const sockaddr*>(&to),
                                   sizeof to));
  }
  if (held->count == kHeld) send_batch_flush(fd);
  const int i = held->count++;
  memcpy(held->bytes[i], bytes, static_cast<size_t>(size));
  held->parts[i] = iovec{held->bytes[i], static_cast<size_t>(size)};
  held->to[i] = to;
  msghdr& h = held->msgs[i].msg_hdr;
  h = msghdr{};
  h.msg_name = &held->to[i];
  h.msg_namelen = sizeof held->to[i];
  h.msg_iov = &held->parts[i];
  h.msg_iovlen = 1;
  return size;
}

void send_batch_wait_begin(int fd) {
  send_batch_flush(fd);
  waiting = true;
}

void send_batch_wait_end() { waiting = false; }

void send_batch_flush(int fd) {
  if (held == nullptr) return;
  int from = 0;
  while (from < held->count) {
    const int n = sendmmsg(fd, held->msgs + from,
                           static_cast<unsigned>(held->count - from), 0);
    if (n > 0) {
      from += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ++from;  // refused: that one is lost, the rest still go
    }
  }
  held->count = 0;
}
