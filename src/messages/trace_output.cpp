// The trace's way out (see trace_output.hpp).
#include "messages/trace_output.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Large enough that a busy stretch of any level leaves in few writes.
constexpr size_t kBufferSize = 64 * 1024;
char buffer[kBufferSize];

// Whether this thread wrote a line to stdout since it last flushed. A thread
// that ends has its lines sent out: it will never block again to do it.
struct Pending {
  bool lines = false;
  ~Pending() {
    if (lines) fflush(stdout);
  }
};
thread_local Pending pending;

sigset_t watched;  // the signals the thread below waits for; set once

// A child made by fork gets a copy of stdout's buffer: what is still in it
// would be written twice, once by each process. The child has no thread
// waiting for the signals: they are its own again.
void flush_before_fork() { fflush(stdout); }
void signals_to_child() { pthread_sigmask(SIG_UNBLOCK, &watched, nullptr); }
struct ForkFlush {
  ForkFlush() {
    sigemptyset(&watched);
    pthread_atfork(flush_before_fork, nullptr, signals_to_child);
  }
} fork_flush;

// Waits for the first of the watched signals, sends the trace out and ends
// the process by that signal (left at its default action). The flush is
// made here, on a thread, because a signal handler may not call stdio.
void* wait_for_signals(void*) {
  int sig = 0;
  while (sigwait(&watched, &sig) != 0) {
  }
  // From here a second signal ends the process at once.
  pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
  fflush(stdout);
  raise(sig);
  return nullptr;
}

// Adds sig to watched when it has its default action: a signal the parent
// left ignored (a background job of a shell, nohup) stays ignored.
bool watch_if_default(int sig) {
  struct sigaction now {};
  if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL ||
      (now.sa_flags & SA_SIGINFO) != 0) {
    return false;
  }
  sigaddset(&watched, sig);
  return true;
}

}  // namespace

void trace_output_start() {
  if (isatty(STDOUT_FILENO)) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return;
  }
  sigemptyset(&watched);
  const bool interrupt = watch_if_default(SIGINT);
  if (!watch_if_default(SIGTERM) && !interrupt) {
    setvbuf(stdout, buffer, _IOFBF, kBufferSize);
    return;
  }
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &watched, &before);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, wait_for_signals, nullptr) != 0) {
    // Nobody to flush on a signal: every line then leaves as it is written.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return;
  }
  pthread_detach(thread);
  setvbuf(stdout, buffer, _IOFBF, kBufferSize);
}

void trace_before_block() {
  if (!pending.lines) return;
  pending.lines = false;
  fflush(stdout);
}

int trace_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  if (!pending.lines) return pthread_cond_wait(cond, mutex);
  pthread_mutex_unlock(mutex);
  trace_before_block();
  pthread_mutex_lock(mutex);
  return 0;
}

void trace_wrote() { pending.lines = true; }

void trace_before_stderr() {
  pending.lines = false;
  fflush(stdout);
}
