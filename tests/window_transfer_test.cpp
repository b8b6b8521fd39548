// Levels 5 and 6 through the engine's own operations, against a fake peer:
// brel_send's exact trace and its return while the window has room, the wait
// of a full window until an acknowledgement drains it, what each level sends
// again after a loss, brel_close waiting for the window and giving up, the
// answer to a repeated SYN-ACK; and the dispatcher's data row at these
// levels (bytes sent back, payloads delivered, trace lines).
#include "window_transfer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/brel_core.hpp"
#include "api/brel_core_internal.hpp"
#include "brel_internal.hpp"
#include "support/client_pdus.hpp"
#include "support/expected_trace.hpp"
#include "support/fake_peer.hpp"
#include "support/socket_preset.hpp"
#include "support/stdout_capture.hpp"
#include "window.hpp"

namespace {

// "m" followed by n, built piece by piece: GCC 12's optimiser reports a
// false -Wrestrict for a literal + std::to_string in Release builds.
std::string message_name(unsigned long long n) {
  std::string name = "m";
  name += std::to_string(n);
  return name;
}

using namespace std::chrono_literals;

constexpr uint16_t kPort = 1234;
const brel_sock_addr kServerAddr{"localhost", BREL_LOCALHOST_SIZE, kPort};

const char kFull[] = "fenetre pleine, attente d'un ack";
const char kAllAcked[] = "fermeture : tous les messages sont acquittes";
const char kThreadStart[] = "demarrage du thread des acquittements";
const char kThreadEnd[] = "fin du thread des acquittements";

const std::vector<std::string> kWindowLines = {
    "fenetre",   "Ack ",    "expiration", "Packet ",
    "fermeture", "PDU SYN", "mauvais",    "[BREL]"};

// A client-mode core whose socket 0 is connected to port 1234 at the level
// of the test, no loss; the fake server sits on the core's peer port.
class WindowSender : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    debug = 1;
    version = 2;  // connected at once, as the handshake would leave it
    set_loss_rate(0);
    timeout = 1000;  // ms: no time-out unless a test wants one
    window_size = 8;
    StdoutCapture quiet;
    ASSERT_EQ(brel_socket(CLIENT), kSock);
    ASSERT_EQ(brel_connect(kSock, kServerAddr), 0);
    version = static_cast<int8_t>(GetParam());
  }

  int send(const std::string& m) {
    std::vector<char> bytes(m.begin(), m.end());
    return brel_send(kSock, bytes.data(), static_cast<int>(bytes.size()));
  }

  bool gbn() const { return GetParam() == BREL_LEVEL_GBN; }

  static constexpr int kSock = 0;
  FakePeer server_ = FakePeer::server();
};

TEST_P(WindowSender, SendReturnsAtOnceAndCloseWaitsForTheAck) {
  StdoutCapture out;
  EXPECT_EQ(send("abc"), 3);
  out.stop();
  EXPECT_EQ(out.lines(),
            join({{kThreadStart},
                  pdu_block("creation du pdu data:",
                            {0, kPort, 0, BREL_NO_NUMBER, 0, 0, 0}, "abc"),
                  addr_block("envoi du pdu data vers l'adresse :", kServerAddr),
                  {"Packet envoye",
                   "fenetre : base 0, prochain 1, 1 en vol sur 8"}}));
  server_.expect(data_pdu(0, "abc"));
  EXPECT_EQ(sock_state(kSock), ESTABLISHED);

  // The ack comes while the close waits for it.
  std::thread peer([&] {
    std::this_thread::sleep_for(100ms);
    server_.inject(server_ack(0));
  });
  StdoutCapture closing;
  EXPECT_EQ(brel_close(kSock), 0);
  closing.stop();
  peer.join();
  Lines lines = closing.lines();
  if (!gbn()) {
    // Selective Repeat measures the 100 ms round trip: its time-out moves
    // from the first value (1000 ms) to the highest bound, after the window.
    const std::string rto = "temporisateur : " + std::to_string(rto_max_us) +
                            " us (aller-retour du message 0 : ";
    auto at = std::find_if(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.rfind(rto, 0) == 0; });
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at, lines.begin());
    EXPECT_EQ(*(at - 1), "fenetre : base 1, prochain 1, 0 en vol sur 8");
    lines.erase(at);
  }
  EXPECT_EQ(
      lines,
      join({{"[BREL] Appel de la fonction :  brel_close",
             "fermeture : attente de l'acquittement de 1 message(s)",
             "debug : 169"},
            pdu_block("pdu reçu :", {kPort, 0, BREL_NO_NUMBER, 0, 0, 1, 0}, ""),
            {gbn() ? "Ack cumulatif recu jusqu'a 0"
                   : "Ack recu pour le message 0",
             "fenetre : base 1, prochain 1, 0 en vol sur 8", kAllAcked,
             kThreadEnd}}));
  EXPECT_EQ(sock_state(kSock), CLOSED);
  EXPECT_EQ(sock_fd(kSock), -1);
}

TEST_P(WindowSender, FullWindowWaitsForAnAckThenDrains) {
  window_size = 2;
  // The peer's pauses of 100-150 ms are round trips to Selective Repeat:
  // a time-out that may follow them above the default bound.
  rto_max_us = 10000000;
  StdoutCapture out;
  std::thread peer([&] {
    server_.expect(data_pdu(0, "m0"));
    server_.expect(data_pdu(1, "m1"));
    // The third message waits for room.
    server_.expect_nothing(150ms);
    server_.inject(server_ack(0));
    server_.expect(data_pdu(2, "m2"));
    // These two while the close waits.
    std::this_thread::sleep_for(100ms);
    server_.inject(server_ack(1));
    server_.inject(server_ack(2));
  });
  EXPECT_EQ(send("m0"), 2);
  EXPECT_EQ(send("m1"), 2);
  EXPECT_EQ(send("m2"), 2);
  EXPECT_EQ(brel_close(kSock), 0);
  peer.join();
  out.stop();
  const char* ack0 =
      gbn() ? "Ack cumulatif recu jusqu'a 0" : "Ack recu pour le message 0";
  const char* ack1 =
      gbn() ? "Ack cumulatif recu jusqu'a 1" : "Ack recu pour le message 1";
  const char* ack2 =
      gbn() ? "Ack cumulatif recu jusqu'a 2" : "Ack recu pour le message 2";
  EXPECT_EQ(
      starting(out.lines(), kWindowLines),
      (Lines{"Packet envoye", "fenetre : base 0, prochain 1, 1 en vol sur 2",
             "Packet envoye", "fenetre : base 0, prochain 2, 2 en vol sur 2",
             kFull, ack0, "fenetre : base 1, prochain 2, 1 en vol sur 2",
             "Packet envoye", "fenetre : base 1, prochain 3, 2 en vol sur 2",
             "[BREL] Appel de la fonction :  brel_close",
             "fermeture : attente de l'acquittement de 2 message(s)", ack1,
             "fenetre : base 2, prochain 3, 1 en vol sur 2", ack2,
             "fenetre : base 3, prochain 3, 0 en vol sur 2", kAllAcked}));
}

// Three messages in flight, the second lost: Go-Back-N sends the second and
// the third again, Selective Repeat the second only.
TEST_P(WindowSender, LostDataIsSentAgainAsTheLevelSays) {
  window_size = 3;
  timeout = 300;
  // Selective Repeat's time-out follows the round trips of 0 and 2 down to
  // its lowest: 200 ms, so that one copy of 1 goes before the peer's ack of
  // it, however slow a loaded machine makes the peer.
  rto_min_us = 200000;
  StdoutCapture out;
  std::thread peer([&] {
    server_.expect(data_pdu(0, "m0"));
    server_.expect(data_pdu(1, "m1"));  // taken as lost
    server_.expect(data_pdu(2, "m2"));
    // What each receiver answers to 0 and 2 without 1.
    server_.inject(server_ack(0));
    if (!gbn()) server_.inject(server_ack(2));
    server_.expect(data_pdu(1, "m1"));
    if (gbn()) {
      server_.expect(data_pdu(2, "m2"));
      server_.inject(server_ack(2));
    } else {
      server_.inject(server_ack(1));
    }
    server_.expect_nothing(200ms);
  });
  send("m0");
  send("m1");
  send("m2");
  EXPECT_EQ(brel_close(kSock), 0);
  peer.join();
  out.stop();
  Lines expiry = starting(out.lines(), {"expiration", "Packet renvoye"});
  if (gbn()) {
    EXPECT_EQ(expiry,
              (Lines{"expiration du temporisateur, renvoi de la "
                     "fenetre (2 message(s) depuis 1)",
                     "Packet renvoye (seq 1)", "Packet renvoye (seq 2)"}));
  } else {
    EXPECT_EQ(expiry, (Lines{"expiration du temporisateur du message 1, renvoi",
                             "Packet renvoye (seq 1)"}));
  }
  EXPECT_TRUE(has_subsequence(
      out.lines(),
      join({pdu_block("renvoi du pdu data:",
                      {0, kPort, 1, BREL_NO_NUMBER, 0, 0, 0}, "m1"),
            {"Packet renvoye (seq 1)"}})));
}

// New lines every 150 ms against a 200 ms time-out, none acknowledged: the
// oldest message times out while they come, not once they stop.
TEST_P(WindowSender, OldestTimesOutWhileNewMessagesKeepComing) {
  timeout = 200;
  StdoutCapture out;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) std::this_thread::sleep_for(150ms);
    send(message_name(i));
  }
  if (gbn()) {
    server_.inject(server_ack(7));
  } else {
    for (uint32_t n = 0; n < 8; ++n) server_.inject(server_ack(n));
  }
  EXPECT_EQ(brel_close(kSock), 0);
  out.stop();
  const Lines lines = out.lines();
  const auto first_expiry = std::find_if(
      lines.begin(), lines.end(),
      [](const std::string& l) { return l.rfind("expiration", 0) == 0; });
  const auto last_send =
      std::find(lines.rbegin(), lines.rend(), "Packet envoye");
  ASSERT_NE(first_expiry, lines.end());
  ASSERT_NE(last_send, lines.rend());
  EXPECT_LT(first_expiry - lines.begin(), lines.rend() - last_send - 1);
  // The oldest, whatever else is in flight by then.
  const std::string oldest = gbn() ? "depuis 0)" : "du message 0, renvoi";
  EXPECT_NE(first_expiry->find(oldest), std::string::npos) << *first_expiry;
}

// Once every message is acknowledged the thread waits without end; a
// message sent then wakes it, so that its timer runs out and the lost
// message is sent again. (The messages sent while others are in flight
// wake nothing: the thread already waits for an earlier timer.)
TEST_P(WindowSender, MessageIntoAnEmptyWindowStillTimesOut) {
  timeout = 20;
  send("m0");
  server_.expect(data_pdu(0, "m0"));
  server_.inject(server_ack(0));
  // Time for the thread to take the acknowledgement and wait for ever.
  std::this_thread::sleep_for(100ms);
  send("m1");
  server_.expect(data_pdu(1, "m1"));  // taken as lost
  server_.expect(data_pdu(1, "m1"));  // the time-out's copy
  server_.inject(server_ack(1));
  StdoutCapture quiet;
  EXPECT_EQ(brel_close(kSock), 0);
}

// A backlog of strangers' datagrams, some of them what would be the
// acknowledgement, deeper than one read goes through: the time-out of the
// lost message is looked at after that one read, not once the backlog is
// through, and only the peer's acknowledgement counts.
TEST_P(WindowSender, BacklogOfStrangersHoldsNoTimerBack) {
  // Beyond the system's limit for SO_RCVBUF: needs CAP_NET_ADMIN, which a
  // user without it is told by a skip.
  const int room = 16 << 20;
  if (setsockopt(sys_socket, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) !=
      0) {
    ASSERT_EQ(errno, EPERM) << strerror(errno);
    GTEST_SKIP() << "SO_RCVBUFFORCE needs CAP_NET_ADMIN: run as root";
  }
  timeout = 1;
  {
    FakePeer stranger(BREL_SERVER_UDP_PORT + 3, BREL_CLIENT_UDP_PORT);
    for (int i = 0; i < 10000; ++i) stranger.inject(server_ack(0));
  }
  StdoutCapture out;
  send("perdu");
  server_.expect(data_pdu(0, "perdu"));
  server_.expect(data_pdu(0, "perdu"));  // the first time-out's copy
  server_.inject(server_ack(0));
  EXPECT_EQ(brel_close(kSock), 0);
  out.stop();
  const Lines lines = out.lines();
  const auto expiry = std::find_if(
      lines.begin(), lines.end(),
      [](const std::string& l) { return l.rfind("expiration", 0) == 0; });
  ASSERT_NE(expiry, lines.end());
  EXPECT_EQ(std::count(lines.begin(), expiry, "debug : 169"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       gbn() ? "Ack cumulatif recu jusqu'a 0"
                             : "Ack recu pour le message 0"),
            1);
}

TEST_P(WindowSender, CloseGivesUpAfterTimeOutsInARow) {
  timeout = 1;
  // Read while they come: the peer's socket holds a few hundred only.
  long copies = 0;
  std::thread peer([&] {
    while (server_.receive(300ms)) ++copies;
  });
  StdoutCapture out;
  send("perdu");
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(brel_close(kSock), -1);
  const auto closed = std::chrono::steady_clock::now();
  out.stop();
  peer.join();
  const std::string expiry =
      gbn() ? "expiration du temporisateur, renvoi de la fenetre (1 "
              "message(s) depuis 0)"
            : "expiration du temporisateur du message 0, renvoi";
  Lines lines = out.lines();
  const long expiries = std::count(lines.begin(), lines.end(), expiry);
  // With a 1 ms time-out the time bound is the one reached last: the close
  // gives up no sooner than both bounds, and a time-out lasts at least its
  // 1 ms (how much longer depends on the machine's load).
  EXPECT_GE(expiries, BREL_CLOSE_GIVE_UP);
  EXPECT_GE(closed - closing, std::chrono::milliseconds(BREL_CLOSE_GIVE_UP_MS));
  EXPECT_LE(expiries, BREL_CLOSE_GIVE_UP_MS + 100);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), kThreadEnd);
  // The verdict counts the time-outs since the close began: those between
  // the send and the close are not among them.
  const std::string verdict = lines[lines.size() - 2];
  const std::string head = "fermeture abandonnee apres ";
  ASSERT_EQ(verdict.rfind(head, 0), 0u) << verdict;
  const long counted = std::strtol(verdict.c_str() + head.size(), nullptr, 10);
  EXPECT_EQ(verdict, head + std::to_string(counted) +
                         " expirations sans ack, 1 message(s) non "
                         "acquitte(s)");
  EXPECT_LE(counted, expiries);
  EXPECT_GE(counted, expiries - 50);
  EXPECT_EQ(sock_state(kSock), CLOSED);
  EXPECT_EQ(sock_fd(kSock), -1);
  // The first copy and one per time-out reached the peer, none after the
  // verdict (those its full socket dropped reached it too).
  EXPECT_EQ(copies + server_.dropped(), 1 + expiries);
}

// With a long time-out the count is the bound reached last: exactly 64.
TEST_P(WindowSender, CloseGivesUpAfterSixtyFourTimeOutsOfItsOldest) {
  timeout = BREL_CLOSE_GIVE_UP_MS / BREL_CLOSE_GIVE_UP + 10;  // 41 ms
  send("perdu");
  StdoutCapture out;
  EXPECT_EQ(brel_close(kSock), -1);
  out.stop();
  Lines lines = out.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), kThreadEnd);
  EXPECT_EQ(lines[lines.size() - 2],
            "fermeture abandonnee apres 64 expirations sans ack, 1 message(s) "
            "non acquitte(s)");
}

// The 2 s count from the last time the window moved: an acknowledgement
// 1.5 s into the close, long after the oldest message's 64 time-outs, gives
// the message behind it 2 s more.
TEST_P(WindowSender, CloseWaitsTwoSecondsFromTheLastMove) {
  timeout = 5;
  send("m0");
  send("m1");
  std::chrono::steady_clock::time_point acked;
  std::thread peer([&] {
    // Read while they come: the peer's socket holds a few hundred only.
    const auto ack_at = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < ack_at) server_.receive(10ms);
    acked = std::chrono::steady_clock::now();
    server_.inject(server_ack(0));
    while (server_.receive(300ms)) {
    }
  });
  StdoutCapture out;
  EXPECT_EQ(brel_close(kSock), -1);
  const auto closed = std::chrono::steady_clock::now();
  out.stop();
  peer.join();
  EXPECT_GE(closed - acked, std::chrono::milliseconds(BREL_CLOSE_GIVE_UP_MS));
  Lines lines = out.lines();
  ASSERT_GE(lines.size(), 2u);
  const std::string verdict = lines[lines.size() - 2];
  EXPECT_NE(verdict.find("1 message(s) non acquitte(s)"), std::string::npos)
      << verdict;
}

TEST_P(WindowSender, CloseWithNothingInFlightClosesAtOnce) {
  StdoutCapture out;
  EXPECT_EQ(brel_close(kSock), 0);
  out.stop();
  EXPECT_EQ(out.lines(), (Lines{"[BREL] Appel de la fonction :  brel_close"}));
  EXPECT_EQ(brel_close(kSock), -1);
  server_.expect_nothing(50ms);
}

// A server that missed the handshake's last ACK repeats its SYN-ACK: it is
// answered, and counts as no acknowledgement of data.
TEST_P(WindowSender, RepeatedSynAckIsAnsweredAndIsNoAck) {
  send("x");
  server_.expect(data_pdu(0, "x"));
  // Both come while the close waits.
  std::thread peer([&] {
    std::this_thread::sleep_for(100ms);
    server_.inject(pdu_bytes(kPort, 0, 0, 0, 1, 1));
    server_.expect(pdu_bytes(0, kPort, BREL_NO_NUMBER, 0, 0, 1));
    server_.inject(server_ack(0));
  });
  StdoutCapture out;
  EXPECT_EQ(brel_close(kSock), 0);
  peer.join();
  out.stop();
  EXPECT_EQ(starting(out.lines(), {"PDU SYN", "Ack ", "fermeture :"}),
            (Lines{"fermeture : attente de l'acquittement de 1 message(s)",
                   "PDU SYN ACK recu a nouveau (Doublon) ",
                   gbn() ? "Ack cumulatif recu jusqu'a 0"
                         : "Ack recu pour le message 0",
                   kAllAcked}));
}

INSTANTIATE_TEST_SUITE_P(Levels, WindowSender,
                         testing::Values(BREL_LEVEL_GBN, BREL_LEVEL_SR),
                         [](const auto& info) {
                           return info.param == BREL_LEVEL_GBN
                                      ? "GoBackN"
                                      : "SelectiveRepeat";
                         });

// ---------------------------------------------------------------------------
// The dispatcher's data row
// ---------------------------------------------------------------------------

constexpr uint16_t kLocalPort = 1234;
constexpr uint16_t kPeerPort = 5555;
constexpr uint16_t kSenderPort = 7777;
const brel_sock_addr kFrom{"localhost", BREL_LOCALHOST_SIZE, kSenderPort};

struct Arrival {
  uint32_t seq;
  uint8_t syn;
  const char* verdict;  // the line the dispatcher writes about it
  bool acked;           // an acknowledgement goes back
  uint32_t ack_num;
  const char* ack_title;  // of its PDU block
};

struct DispatchCase {
  const char* name;
  int level;
  std::vector<Arrival> arrivals;
  std::vector<std::string> delivered;  // in the queue afterwards, in order
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

const char kNew[] = "creation du pdu ACK:";
const char kAgain[] = "recreation du pdu ACK:";

const DispatchCase kDispatchCases[] = {
    {"GoBackNTakesOnlyTheNextInOrder",
     5,
     {{1, 0, "PDU data hors sequence recu (jete), 0 attendu", true,
       BREL_NO_NUMBER, kAgain},
      {0, 0, "PDU data recu ", true, 0, kNew},
      {0, 0, "PDU data recu (Doublon)", true, 0, kAgain},
      {1, 0, "PDU data recu ", true, 1, kNew},
      {10, 0, "PDU data hors fenetre recu (ignore), 2 attendu", false, 0,
       nullptr}},
     {"m0", "m1"}},
    {"SelectiveRepeatKeepsAndDeliversInOrder",
     6,
     {{2, 0, "PDU data hors sequence recu (garde), 0 attendu", true, 2, kNew},
      {1, 0, "PDU data hors sequence recu (garde), 0 attendu", true, 1, kNew},
      {1, 0, "PDU data recu (Doublon)", true, 1, kAgain},
      {0, 0, "PDU data recu ", true, 0, kNew},
      {0, 0, "PDU data recu (Doublon)", true, 0, kAgain}},
     {"m0", "m1", "m2"}},
    // At these levels a SYN is never data (level 4 takes one as data).
    {"SynToAnEstablishedSocketIsUnexpected",
     6,
     {{0, 1, "PDU inattendu recu :", false, 0, nullptr}},
     {}},
};

class WindowDispatcher : public testing::TestWithParam<DispatchCase> {
 protected:
  void SetUp() override {
    debug = 1;
    set_loss_rate(0);
    window_size = 8;
    StdoutCapture quiet;
    ASSERT_EQ(brel_socket(CLIENT), 0);
    make_established(0, kLocalPort, kPeerPort);
  }
};

TEST_P(WindowDispatcher, DecisionsInOrder) {
  const DispatchCase& c = GetParam();
  version = static_cast<int8_t>(c.level);
  FakePeer peer = FakePeer::server();
  for (const Arrival& a : c.arrivals) {
    SCOPED_TRACE("seq " + std::to_string(a.seq));
    std::string payload = message_name(a.seq);
    brel_header h{kSenderPort, kLocalPort, a.seq, BREL_NO_NUMBER, a.syn, 0, 0};
    brel_pdu pdu{h, {payload.data(), static_cast<int32_t>(payload.size())}};
    StdoutCapture out;
    process_received_PDU(pdu, kFrom);
    payload.assign(payload.size(), '?');  // kept payloads are copies
    out.stop();
    Lines lines = out.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), a.verdict), lines.end())
        << a.verdict;
    if (a.acked) {
      brel_header ack{kLocalPort, kPeerPort, BREL_NO_NUMBER, a.ack_num, 0,
                      1,          0};
      EXPECT_TRUE(has_subsequence(lines, pdu_block(a.ack_title, ack, "")));
      peer.expect(
          pdu_bytes(kLocalPort, kPeerPort, BREL_NO_NUMBER, a.ack_num, 0, 1));
    } else {
      peer.expect_nothing(20ms);
    }
  }
  // What was delivered, then the sentinel: nothing more.
  char sentinel[] = "sentinel";
  app_buffer_put({sentinel, 8});
  std::vector<std::string> got;
  for (;;) {
    char area[64];
    int n = app_buffer_get({area, sizeof area});
    std::string m(area, n > 0 ? n : 0);
    if (m == "sentinel") break;
    got.push_back(m);
  }
  EXPECT_EQ(got, c.delivered);
}

INSTANTIATE_TEST_SUITE_P(Levels, WindowDispatcher,
                         testing::ValuesIn(kDispatchCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
