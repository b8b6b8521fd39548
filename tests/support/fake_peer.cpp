/*
 * Plays the remote end of an exchange over a real UDP socket, so a test can compare the engine's
 * traffic byte for byte. The constructor binds the socket, and injected datagrams go to the
 * loopback address at the stored remote port. Expected bytes come from the engine's own encoder
 * through pdu_bytes, and both checks read through receive, so each datagram they take is consumed
 * in arrival order.
 */
#include "support/fake_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "api/brel_core.hpp"

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

FakePeer::FakePeer(uint16_t local_port, uint16_t remote_port)
    : FakePeer("127.0.0.1", local_port, remote_port) {}

FakePeer::FakePeer(const char* local_ip, uint16_t local_port,
                   uint16_t remote_port)
    : remote_port_(remote_port) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = loopback(local_port);
  // Overwrites the loopback address that loopback() filled in, keeping its family and port.
  if (inet_pton(AF_INET, local_ip, &local.sin_addr) != 1) {
    throw std::runtime_error("fake peer: not an IPv4 address");
  }
  if (fd_ < 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    throw std::runtime_error("fake peer cannot bind its port");
  }
}

FakePeer::~FakePeer() { close(fd_); }

FakePeer FakePeer::client() {
  // Returned as a prvalue, so the object is built in place and the deleted copy constructor is not
  // needed.
  return FakePeer(BREL_CLIENT_UDP_PORT, BREL_SERVER_UDP_PORT);
}

FakePeer FakePeer::server() {
  return FakePeer(BREL_SERVER_UDP_PORT, BREL_CLIENT_UDP_PORT);
}

void FakePeer::inject(const Bytes& datagram) {
  sockaddr_in to = loopback(remote_port_);
  ssize_t n = sendto(fd_, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
  // A failed ASSERT returns from this function alone; the caller carries on unless it checks for
  // failure itself.
  ASSERT_EQ(n, static_cast<ssize_t>(datagram.size()));
}

long FakePeer::dropped() const {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t size = sizeof info;
  // The kernel writes back the length it filled, so the drop counter is read only if that length
  // reaches past its index.
  if (getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &size) != 0 ||
      size <= SK_MEMINFO_DROPS * sizeof info[0]) {
    throw std::runtime_error("fake peer cannot read its drop count");
  }
  return info[SK_MEMINFO_DROPS];
}

std::optional<Bytes> FakePeer::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // A time-out and a poll error both come back as no datagram.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4 (65507 bytes), so recv cannot truncate the datagram.
  Bytes buf(65536);
  ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void FakePeer::expect(const Bytes& datagram,
                      std::chrono::milliseconds timeout) {
  std::optional<Bytes> got = receive(timeout);
  // Must stay an ASSERT: it returns before the empty optional is dereferenced below.
  ASSERT_TRUE(got.has_value())
      << "expected " << describe(datagram) << ", nothing arrived";
  EXPECT_EQ(*got, datagram)
      << "expected " << describe(datagram) << ", got " << describe(*got);
}

void FakePeer::expect_nothing(std::chrono::milliseconds period) {
  std::optional<Bytes> got = receive(period);
  // The streamed text is evaluated only on failure, when got holds a datagram.
  EXPECT_FALSE(got.has_value()) << "unexpected datagram " << describe(*got);
}

Bytes pdu_bytes(const brel_pdu& pdu) {
  brel_payload stream = get_full_stream(pdu);
  // Copied first because the encoder's buffer is released with free() here.
  Bytes out(stream.data, stream.data + stream.size);
  free(stream.data);
  return out;
}

Bytes pdu_bytes(uint16_t source_port, uint16_t dest_port, uint32_t seq_num,
                uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin,
                const std::string& payload) {
  brel_pdu pdu{};
  pdu.header = {source_port, dest_port, seq_num, ack_num, syn, ack, fin};
  pdu.payload.data = const_cast<char*>(payload.data());
  pdu.payload.size = static_cast<int32_t>(payload.size());
  return pdu_bytes(pdu);
}

std::string describe(const Bytes& datagram) {
  std::string out = std::to_string(datagram.size()) + " bytes:";
  // Holds a space, two hex digits and the terminator; bytes 10 and 255 give "2 bytes: 0A FF".
  char hex[4];
  for (uint8_t b : datagram) {
    snprintf(hex, sizeof hex, " %02X", b);
    out += hex;
  }
  return out;
}
