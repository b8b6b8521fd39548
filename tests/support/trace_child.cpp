// The program trace_output_test runs: starts the trace's output as the client
// and the server do, writes trace lines through say<>, then does what its
// one argument names (wait in one of the engine's ways, end in one of the
// ways a program ends, fork, count its writes). Descriptor 3, when open,
// gets one byte once the lines are written (the test then knows they may
// still be pending) and, for "count", the figures. Main thread, and the one
// thread "thread_ends" and "other_exits" start.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/brel_core.hpp"
#include "api/clock.hpp"
#include "apps/line_reader.hpp"
#include "messages/messages.hpp"

namespace {

constexpr int kNotice = 3;

void notice() {
  if (write(kNotice, "w", 1) < 0) {
    // No test listening.
  }
}

void two_lines() {
  say<Msg::APP_SOCKET_OK>();
  say<Msg::APP_BIND_OK>();
}

// Waits with no hook: on the input, which the test never writes.
[[noreturn]] void block_unhooked() {
  char c;
  for (;;) {
    if (read(STDIN_FILENO, &c, 1) == 0) pause();
  }
}

// Write system calls of the whole process so far.
long long writes_so_far() {
  FILE* io = fopen("/proc/self/io", "r");
  if (io == nullptr) return -1;
  char key[32];
  long long value = -1;
  long long found = -1;
  while (fscanf(io, "%31[^:]: %lld\n", key, &value) == 2) {
    if (strcmp(key, "syscw") == 0) found = value;
  }
  fclose(io);
  return found;
}

void* say_and_end(void*) {
  say<Msg::APP_ACCEPT_OK>();
  return nullptr;
}

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t never = PTHREAD_COND_INITIALIZER;
pthread_cond_t said = PTHREAD_COND_INITIALIZER;
bool thread_said = false;

void* say_and_block(void*) {
  say<Msg::APP_ACCEPT_OK>();
  pthread_mutex_lock(&lock);
  thread_said = true;
  pthread_cond_signal(&said);
  pthread_mutex_unlock(&lock);
  block_unhooked();
}

}  // namespace

int main(int argc, char** argv) {
  trace_output_start();
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "count") {
    // The figures go to descriptor 3 only once every write is counted.
    const long long start = writes_so_far();
    for (int i = 0; i < 200; ++i) two_lines();
    trace_before_block();
    const long long burst = writes_so_far();
    trace_before_block();  // nothing of this thread pending
    trace_before_block();
    const long long idle = writes_so_far();
    say<Msg::APP_CTRL_C>();
    pthread_t t;
    pthread_create(&t, nullptr, say_and_end, nullptr);
    pthread_join(t, nullptr);  // its end sent both lines
    trace_before_block();      // the buffer is empty already
    const long long shared = writes_so_far();
    dprintf(kNotice, "burst=%lld idle=%lld shared=%lld\n", burst - start,
            idle - burst, shared - idle);
    return 0;
  }
  if (what == "thread_ends") {
    pthread_t t;
    pthread_create(&t, nullptr, say_and_end, nullptr);
    pthread_join(t, nullptr);
    block_unhooked();
  }
  if (what == "other_exits") {
    pthread_t t;
    pthread_create(&t, nullptr, say_and_block, nullptr);
    pthread_mutex_lock(&lock);
    while (!thread_said) pthread_cond_wait(&said, &lock);
    pthread_mutex_unlock(&lock);
    exit(4);
  }
  two_lines();
  if (what == "open") {
    say<Msg::RESENDER_END>();
    say<Msg::APP_RECEIVED_TEXT>(3, "abc\n");  // the value's line end is cut
  }
  notice();
  if (what == "cond") {
    pthread_mutex_lock(&lock);
    for (;;) trace_cond_wait(&never, &lock);
  }
  if (what == "poll") {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    for (;;) clock_wait(fds[0], -1, 3600LL * 1000000000LL);
  }
  if (what == "sleep") clock_sleep_us(3600LL * 1000000LL);
  if (what == "queue") {
    char area[8];
    app_buffer_get({area, sizeof area});
  }
  if (what == "stdin") {
    char line[16];
    read_line(stdin, line, sizeof line);
  }
  if (what == "exit") exit(5);
  if (what == "return") return 6;
  if (what == "stderr") {
    say<Msg::APP_FAILURE_CAUSE>("on stderr");
    say<Msg::APP_CTRL_C>();
    return 0;
  }
  if (what == "fork") {
    const pid_t child = fork();
    if (child == 0) {
      // What exit would write, without the leak check that a sanitized child
      // of a process with threads can hang in; then SIGTERM, which ends the
      // child only if the child has it back.
      fflush(stdout);
      raise(SIGTERM);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 1;
  }
  block_unhooked();
}
