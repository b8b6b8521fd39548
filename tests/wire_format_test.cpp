// The PDU codec and the datagram exchange of the link core.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/brel_core_internal.hpp"
#include "support/fake_peer.hpp"
#include "support/stdout_capture.hpp"

namespace {

auto fields(const brel_header& h) {
  return std::make_tuple(h.source_port, h.dest_port, h.seq_num, h.ack_num,
                         h.syn, h.ack, h.fin);
}

// source 1, dest 1234, seq 1, ack 0, no flags, payload "abc".
const Bytes kExample = {0x01, 0x00, 0xD2, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63};
const brel_header kExampleHeader = {1, 1234, 1, 0, 0, 0, 0};

struct Golden {
  const char* name;
  brel_header header;
  std::string payload;
  Bytes bytes;
};

const Golden kGolden[] = {
    {"Example", kExampleHeader, "abc", kExample},
    {"FinIsByte14",
     {1, 1234, 1, 0, 0, 0, 1},
     "abc",
     {0x01, 0x00, 0xD2, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x61, 0x62, 0x63}},
    {"EmptyPayloadIs15Bytes",
     kExampleHeader,
     "",
     {0x01, 0x00, 0xD2, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00}},
    // Every field distinct, in host order; a NUL inside the payload travels.
    {"HostOrderFieldsAndNul",
     {0xA1B2, 0xC3D4, 0x01020304, 4294967295u, 1, 0, 0},
     std::string("\0z", 2),
     {0xB2, 0xA1, 0xD4, 0xC3, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
      0x01, 0x00, 0x00, 0x00, 0x7A}},
    {"AckIsByte13",
     {1234, 1, 0, 1, 0, 1, 0},
     "",
     {0xD2, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x00, 0x01, 0x00}},
};

void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

brel_pdu pdu_of(const Golden& g) {
  brel_pdu pdu{};
  pdu.header = g.header;
  pdu.payload.size = static_cast<int32_t>(g.payload.size());
  pdu.payload.data =
      g.payload.empty() ? nullptr : const_cast<char*>(g.payload.data());
  return pdu;
}

// A client-mode core whose peer is a fake server; nothing dropped (the first
// draws of an unseeded generator are far from 0).
class ClientCore : public ::testing::Test {
 protected:
  void SetUp() override {
    set_loss_rate(0);
    ASSERT_EQ(initialize_components(CLIENT), 1);
  }
  FakePeer peer_ = FakePeer::server();
};

class GoldenBytes : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenBytes, EncodesExactly) {
  EXPECT_EQ(pdu_bytes(pdu_of(GetParam())), GetParam().bytes);
}

TEST_P(GoldenBytes, DecodesTheFields) {
  Bytes copy = GetParam().bytes;
  ip_payload datagram{reinterpret_cast<char*>(copy.data()),
                      static_cast<int32_t>(copy.size())};
  EXPECT_EQ(fields(get_brel_header(datagram)), fields(GetParam().header));
  brel_payload data = get_brel_data(datagram);
  EXPECT_EQ(std::string(data.data, data.size), GetParam().payload);
  free(data.data);
}

INSTANTIATE_TEST_SUITE_P(WireFormat, GoldenBytes, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return info.param.name; });

class GoldenExchange : public ClientCore,
                       public ::testing::WithParamInterface<Golden> {};

TEST_P(GoldenExchange, SentAsOneDatagram) {
  brel_sock_addr ignored{"10.9.9.9", 9, 4321};
  EXPECT_EQ(IP_send(pdu_of(GetParam()), ignored),
            static_cast<int>(GetParam().payload.size()));
  peer_.expect(GetParam().bytes);
}

TEST_P(GoldenExchange, ReceivedFromOneDatagram) {
  peer_.inject(GetParam().bytes);
  char area[64];
  brel_pdu pdu{{}, {area, sizeof area}};
  brel_sock_addr from{};
  EXPECT_EQ(IP_recv(&pdu, &from, 1000),
            static_cast<int>(GetParam().payload.size()));
  EXPECT_EQ(fields(pdu.header), fields(GetParam().header));
  EXPECT_EQ(std::string(area, pdu.payload.size), GetParam().payload);
}

INSTANTIATE_TEST_SUITE_P(WireFormat, GoldenExchange,
                         ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return info.param.name; });

// One reception, from arrival (or not) to the record the caller gets back.
struct RecvCase {
  const char* name;
  std::optional<Bytes> datagram;  // none: nothing arrives
  uint16_t from_port;             // UDP source of the datagram
  int capacity;
  unsigned long timeout_ms;
  int result;
  std::string payload;                // the bytes delivered when result >= 0
  const char* from_ip = "127.0.0.1";  // IP source of the datagram
};

const Bytes kTenBytes = pdu_bytes(77, 1234, 0, 5, 0, 0, 0, "0123456789");

const RecvCase kRecvCases[] = {
    {"CapacityZeroKeepsTheHeader", kGolden[2].bytes, BREL_SERVER_UDP_PORT, 0,
     1000, 0, ""},
    // A message is never handed on cut: a datagram longer than the header and
    // the capacity is a reception error, as a short one is.
    {"LongerThanTheCapacityDiscarded", kTenBytes, BREL_SERVER_UDP_PORT, 4, 1000,
     -1, ""},
    {"OneByteBeyondTheCapacityDiscarded", kTenBytes, BREL_SERVER_UDP_PORT, 9,
     1000, -1, ""},
    {"PayloadBeyondCapacityZeroDiscarded", kExample, BREL_SERVER_UDP_PORT, 0,
     1000, -1, ""},
    {"DatagramFillingTheCapacity", kTenBytes, BREL_SERVER_UDP_PORT, 10, 1000,
     10, "0123456789"},
    {"ShortDatagramDiscarded", Bytes(kExample.begin(), kExample.begin() + 14),
     BREL_SERVER_UDP_PORT, 16, 1000, -1, ""},
    {"ForeignSenderDiscarded", kExample, BREL_SERVER_UDP_PORT + 2, 16, 50, -1,
     ""},
    // The peer's port on another loopback address is not the peer.
    {"PeerPortOnAnotherAddressDiscarded", kExample, BREL_SERVER_UDP_PORT, 16,
     50, -1, "", "127.0.0.2"},
    {"TimeOutReturns", std::nullopt, BREL_SERVER_UDP_PORT, 16, 5, -1, ""},
};

void PrintTo(const RecvCase& c, std::ostream* os) { *os << c.name; }

class Reception : public ::testing::TestWithParam<RecvCase> {};

TEST_P(Reception, FillsOrLeavesTheRecord) {
  const RecvCase& c = GetParam();
  set_loss_rate(0);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  FakePeer sender(c.from_ip, c.from_port, BREL_CLIENT_UDP_PORT);
  if (c.datagram) sender.inject(*c.datagram);

  const brel_header untouched = {9, 9, 9, 9, 9, 9, 9};
  std::vector<char> area(32, '#');
  brel_pdu pdu{untouched, {area.data(), c.capacity}};
  const char* const sentinel_text = "unchanged";
  brel_sock_addr from{sentinel_text, 3, 3};
  int result;
  std::vector<std::string> lines;
  {
    StdoutCapture out;
    result = IP_recv(&pdu, &from, c.timeout_ms);
    lines = out.lines();
  }
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(lines, std::vector<std::string>{"debug : 169"});
  // Nothing is written beyond what was delivered.
  std::string expected_area =
      c.payload + std::string(32 - c.payload.size(), '#');
  EXPECT_EQ(std::string(area.begin(), area.end()), expected_area);
  if (c.result < 0) {
    EXPECT_EQ(fields(pdu.header), fields(untouched));
    EXPECT_EQ(pdu.payload.size, c.capacity);
    EXPECT_EQ(from.ip_addr, sentinel_text);
    EXPECT_EQ(from.ip_addr_size, 3);
    EXPECT_EQ(from.port, 3);
    return;
  }
  Bytes copy = *c.datagram;
  brel_header sent =
      get_brel_header({reinterpret_cast<char*>(copy.data()), 15});
  EXPECT_EQ(fields(pdu.header), fields(sent));
  EXPECT_EQ(pdu.payload.size, c.result);
  // The sender is named by the header's port, not by its UDP port.
  EXPECT_STREQ(from.ip_addr, "localhost");
  EXPECT_EQ(from.ip_addr_size, 10);
  EXPECT_EQ(from.port, sent.source_port);
}

INSTANTIATE_TEST_SUITE_P(IPRecv, Reception, ::testing::ValuesIn(kRecvCases),
                         [](const auto& info) { return info.param.name; });

// Datagrams from strangers while the receive waits for the peer: each is
// dropped and the wait goes on, for the whole time-out and no longer; what
// the peer sends meanwhile is returned.
struct StrangerCase {
  const char* name;
  int foreign;  // datagrams from a stranger, queued before the call
  std::optional<Bytes> from_peer;
  int peer_delay_ms;  // when the peer's datagram is sent, after the call
                      // started (-1: queued behind the foreign ones)
  unsigned long timeout_ms;
  int result;
  bool waits_whole_time_out;  // -1 only once timeout_ms has passed
  int receive_buffer = 0;     // bytes forced on the core's socket; 0: as is
  // A stranger who goes on sending while the receive runs: one datagram
  // every talk_every_ms (0: none).
  int talk_every_ms = 0;
  // The reads past the deadline stop at their cap, leaving the rest of a
  // backlog of strangers queued.
  bool leaves_backlog = false;
  // The stranger falls silent this long after it started (0: it talks
  // until the wait is over).
  int talk_for_ms = 0;
  // Upper bound on a wait for the whole time-out (0: a generous one).
  int ends_within_ms = 0;
};

// Strangers go on talking for at most this long: far beyond any wait of the
// table, so that a receive that does not end on its own shows.
constexpr auto kStrangersTalkAtMost = std::chrono::seconds(20);

const Bytes kShort(kExample.begin(), kExample.begin() + 14);

const StrangerCase kStrangerCases[] = {
    {"PeerAnswersWhileStrangersTalk", 3, kExample, 150, 2000, 3, false},
    {"StrangersOnlyWaitTheWholeTimeOut", 3, std::nullopt, 0, 300, -1, true},
    // The time-out runs out before the reader has gone through the burst:
    // the acknowledgement behind it is still found.
    {"PeerBehindABurstOfStrangers", 250, kExample, -1, 1, 3, false},
    // More than a 1 ms wait can read: the rest is read past the deadline.
    {"PeerBehindABurstLongerThanTheWait", 1000, kExample, -1, 1, 3, false,
     2 << 20},
    {"ShortDatagramFromThePeerEndsTheWait", 3, kShort, 150, 2000, -1, false},
    // Even the shortest wait waits.
    {"NothingWithinOneMillisecond", 0, std::nullopt, 0, 1, -1, true},
    // Each stranger's datagram leaves the deadline where it was.
    {"StrangersKeepTalkingTheWaitStillEnds", 0, std::nullopt, 0, 200, -1, true,
     0, 20},
    // A backlog deeper than a 1 ms wait and the late reads can go through,
    // as a flood faster than the reader keeps it: the receive still ends.
    {"FloodBacklogEndsAtTheLateReadsCap", 5000, std::nullopt, 0, 1, -1, true,
     16 << 20, 0, true},
    // The last stranger's datagram comes 100 ms before the deadline: a wait
    // that started again after it would end 1.5 s later, 2.9 s after the
    // call; the bound leaves 0.7 s on either side.
    {"StrangerFallsSilentJustBeforeTheDeadline", 0, std::nullopt, 0, 1500, -1,
     true, 0, 20, false, 1400, 2200},
};

void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.name; }

// A stranger who keeps sending to the core's port, one datagram every
// every_ms, from the test's start until stop() (or for_ms, or
// kStrangersTalkAtMost).
class StrangerTalking {
 public:
  StrangerTalking(int every_ms, int for_ms) {
    if (every_ms > 0)
      thread_ =
          std::thread([this, every_ms, for_ms] { talk(every_ms, for_ms); });
  }
  ~StrangerTalking() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void talk(int every_ms, int for_ms) {
    FakePeer stranger(BREL_SERVER_UDP_PORT + 10, BREL_CLIENT_UDP_PORT);
    const auto give_up =
        std::chrono::steady_clock::now() +
        (for_ms > 0 ? std::chrono::milliseconds(for_ms) : kStrangersTalkAtMost);
    std::unique_lock<std::mutex> lk(m_);
    while (!stop_ && std::chrono::steady_clock::now() < give_up) {
      lk.unlock();
      stranger.inject(kExample);
      lk.lock();
      wake_.wait_for(lk, std::chrono::milliseconds(every_ms),
                     [this] { return stop_; });
    }
  }

  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by m_
  std::thread thread_;
};

// Datagrams still queued on the core's socket, read off.
int drain_queue() {
  char buf[64];
  int n = 0;
  while (recv(sys_socket, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

class Strangers : public ClientCore,
                  public ::testing::WithParamInterface<StrangerCase> {};

TEST_P(Strangers, DroppedWithoutEndingTheWait) {
  const StrangerCase& c = GetParam();
  if (c.receive_buffer > 0) {
    // Beyond the system's limit for SO_RCVBUF: needs CAP_NET_ADMIN, which
    // a user without it is told by a skip.
    if (setsockopt(sys_socket, SOL_SOCKET, SO_RCVBUFFORCE, &c.receive_buffer,
                   sizeof c.receive_buffer) != 0) {
      ASSERT_EQ(errno, EPERM) << strerror(errno);
      GTEST_SKIP() << "SO_RCVBUFFORCE needs CAP_NET_ADMIN: run as root";
    }
  }
  FakePeer stranger(BREL_SERVER_UDP_PORT + 2, BREL_CLIENT_UDP_PORT);
  for (int i = 0; i < c.foreign; ++i) stranger.inject(kExample);
  if (c.from_peer && c.peer_delay_ms < 0) peer_.inject(*c.from_peer);
  std::thread late([&] {
    if (!c.from_peer || c.peer_delay_ms < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(c.peer_delay_ms));
    peer_.inject(*c.from_peer);
  });
  StrangerTalking talking(c.talk_every_ms, c.talk_for_ms);

  const brel_header untouched = {9, 9, 9, 9, 9, 9, 9};
  char area[16];
  memset(area, '#', sizeof area);
  brel_pdu pdu{untouched, {area, sizeof area}};
  int result;
  std::vector<std::string> lines;
  const auto start = std::chrono::steady_clock::now();
  {
    StdoutCapture out;
    result = IP_recv(&pdu, nullptr, c.timeout_ms);
    lines = out.lines();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  talking.stop();
  late.join();
  if (c.leaves_backlog) {
    EXPECT_GT(drain_queue(), 0) << "no cap on the late reads";
  }

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(lines, std::vector<std::string>{"debug : 169"});
  if (c.result >= 0) {
    EXPECT_EQ(std::string(area, c.result), "abc");
  } else {
    EXPECT_EQ(fields(pdu.header), fields(untouched));
    EXPECT_EQ(pdu.payload.size, static_cast<int32_t>(sizeof area));
    EXPECT_EQ(std::string(area, sizeof area), std::string(sizeof area, '#'));
  }
  if (c.waits_whole_time_out) {
    EXPECT_GE(took, std::chrono::milliseconds(c.timeout_ms));
    // Generous unless the case says: it catches a wait that starts again,
    // not a slow one.
    EXPECT_LT(took, c.ends_within_ms > 0
                        ? std::chrono::milliseconds(c.ends_within_ms)
                        : 10 * std::chrono::milliseconds(c.timeout_ms) +
                              std::chrono::seconds(1));
  } else if (c.peer_delay_ms > 0) {
    // Ended by the peer's datagram, not by the time-out.
    EXPECT_LT(took, std::chrono::milliseconds(c.timeout_ms));
  }
}

INSTANTIATE_TEST_SUITE_P(IPRecv, Strangers, ::testing::ValuesIn(kStrangerCases),
                         [](const auto& info) { return info.param.name; });

// The receive time-out set on the socket itself.
timeval socket_time_out() {
  timeval tv{};
  socklen_t len = sizeof tv;
  getsockopt(sys_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  return tv;
}

// The time-out is in milliseconds and kept by the clock alone: the socket
// never gets one of its own (no call sets it, and a read that blocks is not
// cut short by an earlier call's). 0 waits as long as it takes, here for a
// datagram sent well after a 5 ms wait would have ended.
TEST_F(ClientCore, TimeOutIsMillisecondsAndZeroWaitsForALateDatagram) {
  char area[16];
  brel_pdu pdu{{}, {area, sizeof area}};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(IP_recv(&pdu, nullptr, 5), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(5));
  // Seconds would take 5 s; a loaded machine takes far less than that.
  EXPECT_LT(took, std::chrono::seconds(5));
  timeval five = socket_time_out();
  EXPECT_EQ(five.tv_sec, 0);
  EXPECT_EQ(five.tv_usec, 0);
  peer_.inject(kExample);  // at hand: no wait for the longer time-out
  ASSERT_EQ(IP_recv(&pdu, nullptr, 2500), 3);
  pdu.payload.size = sizeof area;
  timeval longer = socket_time_out();
  EXPECT_EQ(longer.tv_sec, 0);
  EXPECT_EQ(longer.tv_usec, 0);

  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peer_.inject(kExample);
  });
  EXPECT_EQ(IP_recv(&pdu, nullptr, 0), 3);
  late.join();
  EXPECT_EQ(std::string(area, 3), "abc");
}

}  // namespace
