// Preloaded into the level-4 server by the chart test (LD_PRELOAD) to stage a
// handshake with no SYN-ACK resender and a lost first SYN-ACK:
// - pthread_create lets the first two threads through (the one that waits
//   for SIGINT and SIGTERM to flush the trace, started first in main, then
//   the reception thread) and refuses every later one with EAGAIN, as a
//   system out of threads would;
// - rand, the link's draw, drops the first datagram the server sends and
//   keeps every later one (0 is below any loss threshold, RAND_MAX above).
// The reception thread then answers the client's repeated SYN itself.
// Called from whichever thread creates a thread or sends; counts are atomic.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {
std::atomic<int> created{0};
std::atomic<int> drawn{0};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*entry)(void*), void* arg) {
  using Create =
      int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real =
      reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (created.fetch_add(1) >= 2) return EAGAIN;
  return real(thread, attr, entry, arg);
}

extern "C" int rand() { return drawn.fetch_add(1) == 0 ? 0 : RAND_MAX; }
