// The clock and the waits (see clock.hpp).
#include "api/clock.hpp"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "config.hpp"
#include "messages/trace_output.hpp"

namespace {

std::atomic<int> held_fd{-1};
void (*held_send_due)() = nullptr;

timespec span(long long ns) {
  return {static_cast<time_t>(ns / 1000000000LL),
          static_cast<long>(ns % 1000000000LL)};
}

}  // namespace

long long clock_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void clock_hold(int timer_fd, void (*send_due)()) {
  held_send_due = send_due;
  held_fd = timer_fd;
}

int clock_wait(int fd, int wake_fd, long long ns) {
  // Also for the read that an endless wait leaves to its caller.
  if (ns != 0) trace_before_block();
  const int timer = held_fd.load();
  if (timer < 0 && wake_fd < 0 && ns < 0) return CLOCK_READABLE;
  const long long deadline = ns < 0 ? 0 : clock_now_ns() + ns;
  for (;;) {
    pollfd p[3] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {timer, POLLIN, 0}};
    timespec left{};
    if (ns >= 0) {
      long long rest = deadline - clock_now_ns();
      left = span(rest < 0 ? 0 : rest);
    }
    int r = ppoll(p, 3, ns < 0 ? nullptr : &left, nullptr);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (p[2].revents != 0) held_send_due();
    int ready = 0;
    if (fd >= 0 && p[0].revents != 0) ready |= CLOCK_READABLE;
    if (wake_fd >= 0 && p[1].revents != 0) ready |= CLOCK_WOKEN;
    if (ready != 0) return ready;
    if (r == 0 || (ns >= 0 && clock_now_ns() >= deadline)) return 0;
  }
}

void clock_sleep_us(long long us) {
  if (held_fd.load() < 0) {
    timespec left{static_cast<time_t>(us / 1000000),
                  static_cast<long>(us % 1000000) * 1000};
    trace_before_block();
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
    return;
  }
  const long long deadline = clock_now_ns() + us * 1000;
  for (;;) {
    long long left = deadline - clock_now_ns();
    if (left <= 0) return;
    clock_wait(-1, -1, left);
  }
}

void clock_pause() {
  if (timeout <= 0) return;
  clock_sleep_us(static_cast<long long>(timeout) * sleep_unit_us);
}
