// The floor of a one-way transfer on this machine: what one datagram and
// one acknowledgement per message allow, with no protocol and no trace.
// Two processes on the loopback: the sender keeps at most WINDOW messages
// unacknowledged, sending while it may and otherwise blocking for the next
// acknowledgement; the receiver answers every datagram at once with a
// 15-byte one. Each side makes one call per datagram it sends and one per
// datagram it reads, so a message costs four system calls in all.
//
//   udp_floor [messages] [message bytes] [window]   (10000, 37, 64)
//
// 37 bytes are a data PDU carrying a line of 22 (a 15-byte header). The
// window keeps the socket buffers from overflowing, so that no datagram is
// lost; one that is (a window too wide for the buffers) shows as a sender
// waiting 2 s in vain, which ends the run with status 1. Prints one line
// for a person, then key=value lines for scripts (messages, bytes, window,
// seconds, messages_per_second, sender_cpu_us and receiver_cpu_us per
// message). Uses two ephemeral ports on 127.0.0.1, so it needs no
// namespace. Exit 1 on a failed socket call. Single-threaded on each side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "udp_peer.hpp"

namespace {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double cpu_us(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::atol(argv[1]) : 10000;
  const long size = argc > 2 ? std::atol(argv[2]) : 37;
  const long window = argc > 3 ? std::atol(argv[3]) : 64;
  if (messages < 1 || size < 1 || size > 2048 || window < 1 || window > 4096) {
    std::fprintf(stderr,
                 "usage: %s [messages >= 1] [message bytes 1-2048] "
                 "[window 1-4096]\n",
                 argv[0]);
    return 2;
  }
  sockaddr_in mine{};
  sockaddr_in peer{};
  int fd = bound_socket(mine);
  int peer_fd = bound_socket(peer);
  if (fd < 0 || peer_fd < 0) {
    std::perror("udp_floor: socket");
    return 1;
  }
  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0) {
    std::perror("udp_floor: fork");
    return 1;
  }
  if (child == 0) {
    close(fd);
    _exit(answer_each(peer_fd));
  }
  close(peer_fd);
  const timeval patience{2, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) !=
      0) {
    std::perror("udp_floor: setsockopt");
    kill(child, SIGTERM);
    return 1;
  }

  std::vector<char> out(static_cast<size_t>(size), 'm');
  char in[64];
  long sent = 0;
  long acked = 0;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const double start = now_s();
  while (acked < messages) {
    if (sent < messages && sent - acked < window) {
      if (sendto(fd, out.data(), out.size(), 0,
                 reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
        std::perror("udp_floor: send");
        kill(child, SIGTERM);
        return 1;
      }
      ++sent;
      continue;
    }
    if (recv(fd, in, sizeof in, 0) != ANSWER_BYTES) {
      std::fprintf(stderr,
                   "udp_floor: no acknowledgement within 2 s after %ld of %ld "
                   "(a datagram lost: window %ld too wide?)\n",
                   acked, messages, window);
      kill(child, SIGTERM);
      return 1;
    }
    ++acked;
  }
  const double seconds = now_s() - start;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  sendto(fd, out.data(), 0, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  int status = 0;
  waitpid(child, &status, 0);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "udp_floor: the receiver failed\n");
    return 1;
  }
  const double rate = static_cast<double>(messages) / seconds;
  const double sender_cpu = (cpu_us(after) - cpu_us(before)) / messages;
  // The receiver's whole life, start-up included: negligible over
  // thousands of messages.
  const double receiver_cpu = cpu_us(children) / messages;
  std::printf(
      "%ld messages of %ld bytes, window %ld, one %d-byte acknowledgement "
      "each: %.4f s, %.0f messages/s; CPU per message: sender %.2f us, "
      "receiver %.2f us\n",
      messages, size, window, ANSWER_BYTES, seconds, rate, sender_cpu,
      receiver_cpu);
  std::printf(
      "messages=%ld\nbytes=%ld\nwindow=%ld\nseconds=%.6f\n"
      "messages_per_second=%.0f\nsender_cpu_us=%.2f\nreceiver_cpu_us=%.2f\n",
      messages, size, window, seconds, rate, sender_cpu, receiver_cpu);
  return 0;
}
