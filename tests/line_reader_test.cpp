// The client's line reader against the inputs a careless parent leaves it:
// a non-blocking pipe that is often empty (EAGAIN), a stream of signals whose
// handler was installed without SA_RESTART (EINTR), and an input that cannot
// be read at all. Every line comes out once, whole and in order, cut as
// fgets cuts it.
#include "apps/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Lines, a long one among them (cut at 999 bytes as the client's buffer
// cuts it), the last without its line end.
const std::string kInput =
    "un\n\ndeux mots\n" + std::string(1500, 'x') + "\ntrois\ndernier sans fin";

// What fgets with a 1000-byte buffer makes of the same bytes.
std::vector<std::string> fgets_lines(const std::string& text) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::vector<std::string> out;
  char buf[1000];
  while (fgets(buf, sizeof buf, f) != nullptr) out.emplace_back(buf);
  fclose(f);
  return out;
}

// Reads every line of in with read_line; the result of the last call in
// *last, errno then in *err.
std::vector<std::string> read_all(FILE* in, int* last, int* err) {
  std::vector<std::string> out;
  char buf[1000];
  while ((*last = read_line(in, buf, sizeof buf)) == 1) out.emplace_back(buf);
  *err = errno;
  return out;
}

// The input through a pipe, a few bytes at a time with pauses, so that the
// reader finds it empty in the middle of lines.
void trickle(int fd, const std::string& text) {
  for (size_t i = 0; i < text.size(); i += 7) {
    std::string piece = text.substr(i, 7);
    ASSERT_EQ(write(fd, piece.data(), piece.size()),
              static_cast<ssize_t>(piece.size()));
    if (i % 70 == 0) std::this_thread::sleep_for(2ms);
  }
  close(fd);
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
};

TEST(LineReader, NonBlockingPipeWaitsAndKeepsPartialLines) {
  Pipe p;
  ASSERT_EQ(fcntl(p.read_end, F_SETFL, O_NONBLOCK), 0);
  FILE* in = fdopen(p.read_end, "r");
  ASSERT_NE(in, nullptr);
  std::thread writer(trickle, p.write_end, kInput);
  int last = 0;
  int err = 0;
  std::vector<std::string> got = read_all(in, &last, &err);
  writer.join();
  fclose(in);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(got, fgets_lines(kInput));
}

std::atomic<int> interruptions{0};
void count_signal(int) { ++interruptions; }

TEST(LineReader, SignalsWithoutRestartAreReadThrough) {
  struct sigaction sa {};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read ends with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  Pipe p;
  FILE* in = fdopen(p.read_end, "r");
  ASSERT_NE(in, nullptr);
  const pthread_t reader = pthread_self();
  std::atomic<bool> done{false};
  // Signals the reading thread every millisecond while the input trickles.
  std::thread signaller([&] {
    while (!done) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread writer(trickle, p.write_end, kInput);
  int last = 0;
  int err = 0;
  std::vector<std::string> got = read_all(in, &last, &err);
  done = true;
  signaller.join();
  writer.join();
  fclose(in);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(got, fgets_lines(kInput));
  EXPECT_GT(interruptions.load(), 0);
}

// A directory opens but cannot be read: -1 and its errno, not the end.
TEST(LineReader, ReadErrorIsReportedWithItsErrno) {
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  FILE* in = fdopen(dir, "r");
  ASSERT_NE(in, nullptr);
  int last = 0;
  int err = 0;
  std::vector<std::string> got = read_all(in, &last, &err);
  fclose(in);
  EXPECT_EQ(last, -1);
  EXPECT_EQ(err, EISDIR);
  EXPECT_TRUE(got.empty());
}

// A descriptor that is not open, as a closed standard input: no input.
TEST(LineReader, ClosedDescriptorIsNoInput) {
  Pipe p;
  FILE* in = fdopen(p.read_end, "r");
  ASSERT_NE(in, nullptr);
  close(p.read_end);
  close(p.write_end);
  int last = -2;
  int err = 0;
  EXPECT_TRUE(read_all(in, &last, &err).empty());
  EXPECT_EQ(last, 0);
  fclose(in);
}

}  // namespace
