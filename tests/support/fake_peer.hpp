// A fake BREL peer: a UDP socket on the other fixed port of 127.0.0.1 that
// injects raw datagrams at the core under test and returns the exact bytes
// that come back. Tests read as a script of the exchange:
//   peer.inject(pdu_bytes(...)); peer.expect(pdu_bytes(...));
//   peer.expect_nothing(...);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brel.hpp"

using Bytes = std::vector<uint8_t>;

class FakePeer {
 public:
  // Binds 127.0.0.1:local_port and sends to 127.0.0.1:remote_port.
  FakePeer(uint16_t local_port, uint16_t remote_port);
  // The same from another address of the loopback network (127.0.0.0/8).
  FakePeer(const char* local_ip, uint16_t local_port, uint16_t remote_port);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Plays the client of a server-mode core (binds 13488, sends to 13487).
  static FakePeer client();
  // Plays the server of a client-mode core (binds 13487, sends to 13488).
  static FakePeer server();

  void inject(const Bytes& datagram);
  // The next datagram, or nothing within the time-out.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout);
  // GoogleTest checks: exactly these bytes arrive next / nothing arrives.
  void expect(const Bytes& datagram,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void expect_nothing(std::chrono::milliseconds period);
  // Datagrams the kernel dropped because this peer's socket was full: a
  // peer that falls behind a fast sender (a loaded or sanitized run) counts
  // what reached it as received plus dropped.
  long dropped() const;

 private:
  int fd_ = -1;
  uint16_t remote_port_;
};

// The wire bytes of a PDU, made by the core's own encoder.
Bytes pdu_bytes(uint16_t source_port, uint16_t dest_port, uint32_t seq_num,
                uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin = 0,
                const std::string& payload = "");
Bytes pdu_bytes(const brel_pdu& pdu);
// Readable form of a datagram for failure messages.
std::string describe(const Bytes& datagram);
