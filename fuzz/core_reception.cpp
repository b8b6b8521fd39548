// Fuzz target: arbitrary datagrams of 0 to 2000 bytes through IP_recv, with
// receive capacities from 0 up. The core runs in client mode (port 13488);
// this process plays its peer on 13487 and, now and then, a stranger on
// another port whose datagrams must be refused.
//
// Input layout:
//   bytes 0-1  capacity, little-endian, modulo 2049
//   byte 2     bits 0-2 all set: sent from the foreign port
//   rest       the datagram (cut to 2000 bytes)
//
// A foreign datagram is followed by a probe from the peer: the receive must
// drop the first without ending its wait and return the probe. What IP_recv
// gives back must always agree with the peer's bytes: -1 and the record
// untouched for fewer than 15 bytes or a payload beyond the capacity;
// otherwise length - 15, the header decoded from the first 15 bytes and the
// payload bytes that follow.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/brel_core_internal.hpp"
#include "support/fake_peer.hpp"

namespace {

constexpr int kMaxDatagram = 2000;
constexpr int kMaxCapacity = 2048;
constexpr uint16_t kForeignPort = 13489;
constexpr unsigned long kWaitMs = 2000;  // the datagram is already queued
constexpr unsigned char kUntouched = 0xA5;

const brel_header kSentinelHeader = {0xA5A5, 0x5A5A, 0xDEADBEEF, 0xFEEDFACE,
                                     0x77,   0x88,   0x99};
const char kSentinelText[] = "untouched";

FakePeer* peer = nullptr;
const Bytes* probe = nullptr;
FakePeer* stranger = nullptr;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "core_reception: %s\n", what);
  __builtin_trap();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

bool same_header(const brel_header& a, const brel_header& b) {
  return a.source_port == b.source_port && a.dest_port == b.dest_port &&
         a.seq_num == b.seq_num && a.ack_num == b.ack_num && a.syn == b.syn &&
         a.ack == b.ack && a.fin == b.fin;
}

bool all_untouched(const char* p, int n) {
  for (int i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) != kUntouched) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // IP_recv writes a line per reception; it is not what is checked here.
  if (freopen("/dev/null", "w", stdout) == nullptr) fail("no /dev/null");
  if (initialize_components(CLIENT) != 1) {
    fail("core does not start (UDP port 13488 in use?)");
  }
  peer = new FakePeer(BREL_SERVER_UDP_PORT, BREL_CLIENT_UDP_PORT);
  stranger = new FakePeer(kForeignPort, BREL_CLIENT_UDP_PORT);
  probe = new Bytes(pdu_bytes(4321, 1234, 7, 8, 0, 1, 0, "probe"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return -1;
  const int capacity = (data[0] | data[1] << 8) % (kMaxCapacity + 1);
  const bool foreign = (data[2] & 7) == 7;
  size_t length = size - 3;
  if (length > kMaxDatagram) length = kMaxDatagram;
  const Bytes sent(data + 3, data + 3 + length);
  // What the peer sends, which the receive must return.
  const Bytes& datagram = foreign ? *probe : sent;
  length = datagram.size();

  // The caller's buffer is exactly `capacity` bytes, so that any write past
  // it is caught.
  char* area = static_cast<char*>(malloc(capacity));
  memset(area, kUntouched, capacity);
  brel_pdu pk{};
  pk.header = kSentinelHeader;
  pk.payload = {area, capacity};
  brel_sock_addr from{kSentinelText, -7, 4242};

  if (foreign) stranger->inject(sent);
  peer->inject(datagram);
  const int result = IP_recv(&pk, &from, kWaitMs);

  if (length < static_cast<size_t>(BREL_HEADER_SIZE) ||
      length - BREL_HEADER_SIZE > static_cast<size_t>(capacity)) {
    check(result == -1, "datagram accepted that must be refused");
    check(same_header(pk.header, kSentinelHeader), "header written on -1");
    check(pk.payload.data == area && pk.payload.size == capacity,
          "payload record written on -1");
    check(all_untouched(area, capacity), "buffer written on -1");
    check(from.ip_addr == kSentinelText && from.ip_addr_size == -7 &&
              from.port == 4242,
          "address written on -1");
  } else {
    const int want = static_cast<int>(length) - BREL_HEADER_SIZE;
    check(result == want, "wrong result");
    std::vector<char> copy(datagram.begin(), datagram.end());
    brel_header h =
        get_brel_header({copy.data(), static_cast<int32_t>(length)});
    check(same_header(pk.header, h), "header differs from the bytes sent");
    check(pk.payload.data == area, "payload pointer replaced");
    check(pk.payload.size == want, "payload size differs from the result");
    check(memcmp(area, copy.data() + BREL_HEADER_SIZE, want) == 0,
          "payload differs from the bytes sent");
    check(all_untouched(area + want, capacity - want),
          "buffer written past the payload");
    check(from.ip_addr != nullptr && strcmp(from.ip_addr, "localhost") == 0 &&
              from.ip_addr_size == 10 && from.port == h.source_port,
          "wrong sender address");
  }
  free(area);
  return 0;
}
