// The physical limit of a stop-and-wait exchange on this machine: two
// processes on the loopback, one sends a datagram the size of a short data
// PDU and blocks until the other's 15-byte answer comes back, round after
// round. No protocol, no trace: what remains is the kernel's UDP path and
// two wake-ups per round.
//
//   udp_pingpong [rounds] [request bytes] [pause us]   (20000, 24, 0)
//
// With a pause, the sender sleeps that long (nanosleep) between its send and
// its receive, as the stop-and-wait sender does: the round then shows what a
// message at that time-out costs at the very least on this machine, the
// sleep's own lateness included.
//
// Prints the round-trip times (median, 99th and 99.9th percentiles, maximum,
// mean) and the CPU time of each process per round, then the same figures
// as key=value lines for scripts. Uses two ephemeral ports on 127.0.0.1, so
// it needs no namespace. Exit 1 on a failed socket call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "udp_peer.hpp"

namespace {

double now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 +
         static_cast<double>(ts.tv_nsec) / 1e3;
}

double cpu_us(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 20000;
  const long request = argc > 2 ? std::atol(argv[2]) : 24;
  const long pause_us = argc > 3 ? std::atol(argv[3]) : 0;
  if (rounds < 1 || request < 1 || request > 2048 || pause_us < 0) {
    std::fprintf(stderr,
                 "usage: %s [rounds >= 1] [request bytes 1-2048] [pause us]\n",
                 argv[0]);
    return 2;
  }
  sockaddr_in mine{};
  sockaddr_in peer{};
  int fd = bound_socket(mine);
  int peer_fd = bound_socket(peer);
  if (fd < 0 || peer_fd < 0) {
    std::perror("udp_pingpong: socket");
    return 1;
  }
  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0) {
    std::perror("udp_pingpong: fork");
    return 1;
  }
  if (child == 0) {
    close(fd);
    _exit(answer_each(peer_fd));
  }
  close(peer_fd);

  std::vector<char> out(static_cast<size_t>(request), 'm');
  std::vector<double> rtt(static_cast<size_t>(rounds));
  char in[64];
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const double start = now_us();
  for (long i = 0; i < rounds; ++i) {
    double t = now_us();
    if (sendto(fd, out.data(), out.size(), 0,
               reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
      std::perror("udp_pingpong: send");
      kill(child, SIGTERM);
      return 1;
    }
    if (pause_us > 0) {
      timespec left{pause_us / 1000000, (pause_us % 1000000) * 1000};
      while (nanosleep(&left, &left) == -1 && errno == EINTR) {
      }
    }
    if (recv(fd, in, sizeof in, 0) != ANSWER_BYTES) {
      std::perror("udp_pingpong: exchange");
      kill(child, SIGTERM);
      return 1;
    }
    rtt[static_cast<size_t>(i)] = now_us() - t;
  }
  const double wall = now_us() - start;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  sendto(fd, out.data(), 0, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  int status = 0;
  waitpid(child, &status, 0);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "udp_pingpong: the echo process failed\n");
    return 1;
  }

  std::sort(rtt.begin(), rtt.end());
  auto at = [&](double q) {
    return rtt[std::min(rtt.size() - 1, static_cast<size_t>(q * rtt.size()))];
  };
  const double mean = wall / static_cast<double>(rounds);
  const double sender_cpu = (cpu_us(after) - cpu_us(before)) / rounds;
  // The echo process's whole life, start-up included: negligible over
  // thousands of rounds.
  const double echo_cpu = cpu_us(children) / rounds;
  std::printf(
      "%ld rounds of %ld + %d bytes, pause %ld us: median %.1f us, "
      "p99 %.1f us, p99.9 %.1f us, max %.1f us, mean %.1f us\n"
      "CPU per round: sender %.1f us, echo %.1f us\n",
      rounds, request, ANSWER_BYTES, pause_us, at(0.5), at(0.99), at(0.999),
      rtt.back(), mean, sender_cpu, echo_cpu);
  std::printf(
      "rounds=%ld\npause_us=%ld\nmedian_us=%.2f\np99_us=%.2f\np999_us=%.2f\n"
      "max_us=%.2f\nmean_us=%.2f\nsender_cpu_us=%.2f\necho_cpu_us=%.2f\n",
      rounds, pause_us, at(0.5), at(0.99), at(0.999), rtt.back(), mean,
      sender_cpu, echo_cpu);
  return 0;
}
