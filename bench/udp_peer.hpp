// What the two floor programs (udp_pingpong, udp_floor) share: a socket on
// the loopback and the peer that answers every datagram with a bare
// header's worth of bytes. Each program's main thread and its forked peer
// call these.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

constexpr int ANSWER_BYTES = 15;  // an acknowledgement: a bare header

// A UDP socket bound to an ephemeral port of the loopback; its address in at.
inline int bound_socket(sockaddr_in& at) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Answers every datagram to its sender with ANSWER_BYTES bytes until an
// empty one: 0 then, 1 when a call fails.
inline int answer_each(int fd) {
  char in[2048];
  char answer[ANSWER_BYTES] = {};
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, in, sizeof in, 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return 1;
    if (n == 0) return 0;
    if (sendto(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from),
               len) != ANSWER_BYTES) {
      return 1;
    }
  }
}
