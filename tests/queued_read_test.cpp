// The core's read of what is already queued (IP_recv_queued), against a fake
// peer and a stranger: every datagram of a burst taken in order, the
// strangers dropped, its "debug : 169" lines as many as the IP_recv calls it
// stands for, and where the reading stops (the bound, the caller, a call
// with nothing from the peer, strangers last, nothing queued).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "api/brel_core_internal.hpp"
#include "support/fake_peer.hpp"
#include "support/stdout_capture.hpp"

namespace {

// Who sends one datagram of a case's queue, and what.
enum class From { PEER, STRANGER, PEER_SHORT, PEER_LONG };

struct QueuedCase {
  const char* name;
  std::vector<std::pair<From, int>> queue;  // runs of datagrams, in order
  int most;
  int stop_after;  // take returns false on this call (0: never)
  int taken;       // calls of take
  int lines;       // "debug : 169" lines written
  bool strangers_last;
  int left;  // datagrams still queued afterwards
  // Deeper than the default receive buffer is sure to hold.
  bool deep = false;
};

const QueuedCase kCases[] = {
    // A burst deeper than one recvmmsg call, all of it in one reading.
    {"BurstAllTakenInOrder", {{From::PEER, 100}}, 1024, 0, 100, 100, false, 0},
    {"BoundedByMost", {{From::PEER, 100}}, 10, 0, 10, 10, false, 90},
    // The rest of the call's datagrams are dropped with the reading.
    {"CallerStopsTheReading", {{From::PEER, 20}}, 1024, 3, 3, 3, false, 0},
    // The strangers are dropped; the peer's datagram behind them is found.
    {"StrangersThenPeer",
     {{From::STRANGER, 10}, {From::PEER, 5}},
     1024,
     0,
     5,
     5,
     false,
     0},
    // Strangers last, or nothing: the wait that would follow is the
    // caller's, and so is its line.
    {"PeerThenStrangers",
     {{From::PEER, 3}, {From::STRANGER, 2}},
     1024,
     0,
     3,
     3,
     true,
     0},
    {"NothingQueued", {}, 1024, 0, 0, 0, true, 0},
    // A flood of strangers costs one call: the rest stays queued.
    {"StrangersOnlyEndTheReading",
     {{From::STRANGER, 200}},
     1024,
     0,
     0,
     0,
     true,
     200 - 64,
     true},
    // A datagram from the peer that is no PDU, or too long for an
    // acknowledgement: its line, nothing taken, the next one taken.
    {"ShortFromThePeerDropped",
     {{From::PEER_SHORT, 1}, {From::PEER, 1}},
     1024,
     0,
     1,
     2,
     false,
     0},
    {"LongFromThePeerDropped",
     {{From::PEER_LONG, 1}, {From::PEER, 1}},
     1024,
     0,
     1,
     2,
     false,
     0},
    // A call whose datagrams gave nothing to take ends the reading.
    {"OnlyNoPduEndsTheReading",
     {{From::PEER_SHORT, 64}, {From::PEER, 1}},
     1024,
     0,
     0,
     64,
     false,
     1},
};

void PrintTo(const QueuedCase& c, std::ostream* os) { *os << c.name; }

// The acknowledgement of n (seq n, ack n), as the server sends it.
Bytes ack(uint32_t n) { return pdu_bytes(1234, 0, n, n, 0, 1); }
// A datagram too long for an acknowledgement by one byte.
Bytes long_pdu() {
  return pdu_bytes(1234, 0, 7, 7, 0, 1, 0,
                   std::string(IP_QUEUED_PAYLOAD + 1, 'x'));
}

struct Taker {
  std::vector<uint32_t> acks;
  int stop_after = 0;
  static bool take(const brel_pdu& pdu, void* context) {
    auto* t = static_cast<Taker*>(context);
    EXPECT_EQ(pdu.payload.size, 0);
    t->acks.push_back(pdu.header.ack_num);
    return t->stop_after == 0 ||
           static_cast<int>(t->acks.size()) < t->stop_after;
  }
};

int drain_queue() {
  char buf[128];
  int n = 0;
  while (recv(sys_socket, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

class QueuedRead : public ::testing::TestWithParam<QueuedCase> {
 protected:
  void SetUp() override {
    set_loss_rate(0);
    ASSERT_EQ(initialize_components(CLIENT), 1);
    drain_queue();
  }
  FakePeer peer_ = FakePeer::server();
};

TEST_P(QueuedRead, TakesWhatIPRecvWouldInOrder) {
  const QueuedCase& c = GetParam();
  // Beyond the default receive buffer: needs CAP_NET_ADMIN, which a user
  // without it is told by a skip.
  const int room = 16 << 20;
  if (c.deep && setsockopt(sys_socket, SOL_SOCKET, SO_RCVBUFFORCE, &room,
                           sizeof room) != 0) {
    ASSERT_EQ(errno, EPERM) << strerror(errno);
    GTEST_SKIP() << "SO_RCVBUFFORCE needs CAP_NET_ADMIN: run as root";
  }
  FakePeer stranger(BREL_SERVER_UDP_PORT + 4, BREL_CLIENT_UDP_PORT);
  std::vector<uint32_t> sent;
  uint32_t next = 0;
  for (const auto& [from, count] : c.queue) {
    for (int i = 0; i < count; ++i) {
      switch (from) {
        case From::PEER:
          sent.push_back(next);
          peer_.inject(ack(next++));
          break;
        case From::STRANGER:
          stranger.inject(ack(9999));
          break;
        case From::PEER_SHORT:
          peer_.inject(Bytes(14, 0));
          break;
        case From::PEER_LONG:
          peer_.inject(long_pdu());
          break;
      }
    }
  }
  // On the loopback a datagram is queued on the core's socket by the time
  // its send returns: the whole queue is there before the reading starts.
  Taker taker;
  taker.stop_after = c.stop_after;
  int result;
  bool strangers_last = !c.strangers_last;
  std::vector<std::string> lines;
  {
    StdoutCapture out;
    result = IP_recv_queued(c.most, Taker::take, &taker, &strangers_last);
    lines = out.lines();
  }
  int queued = 0;
  for (const auto& run : c.queue) queued += run.second;
  EXPECT_EQ(result, queued - c.left);
  EXPECT_EQ(strangers_last, c.strangers_last);
  ASSERT_EQ(static_cast<int>(taker.acks.size()), c.taken);
  EXPECT_EQ(lines, std::vector<std::string>(c.lines, "debug : 169"));
  sent.resize(c.taken);
  EXPECT_EQ(taker.acks, sent);
  EXPECT_EQ(drain_queue(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Core, QueuedRead, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(QueuedReadStopped, FailsBeforeTheCoreStarts) {
  Taker taker;
  bool strangers_last = true;
  EXPECT_EQ(IP_recv_queued(1024, Taker::take, &taker, &strangers_last), -1);
  EXPECT_FALSE(strangers_last);
  EXPECT_TRUE(taker.acks.empty());
}

}  // namespace
