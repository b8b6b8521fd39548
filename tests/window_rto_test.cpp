// Selective Repeat's time-out and gap through the engine's own operations,
// against a fake server that acknowledges every data PDU as it comes, with
// the client's link script choosing what is delayed or lost: the time-out
// following the round trips (its arithmetic on what the trace prints), the
// doubling at each expiry up to the highest bound and its end at the next
// fresh round trip, no round trip taken from a message sent again, and the
// copy sent at the gap that later acknowledgements show, before its timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/brel_core.hpp"
#include "api/link.hpp"
#include "api/wire.hpp"
#include "brel_internal.hpp"
#include "support/client_pdus.hpp"
#include "support/expected_trace.hpp"
#include "support/fake_peer.hpp"
#include "support/stdout_capture.hpp"
#include "window.hpp"
#include "window_transfer.hpp"

namespace {

using namespace std::chrono_literals;

const brel_sock_addr kServerAddr{"localhost", BREL_LOCALHOST_SIZE,
                                 kClientPdusServerPort};

// The fake server: acknowledges each data PDU at once and keeps the
// numbers it saw, in order, until it is destroyed.
class EchoServer {
 public:
  EchoServer()
      : thread_([this] {
          while (!stop_) {
            std::optional<Bytes> d = peer_.receive(20ms);
            if (!d || d->size() < BREL_HEADER_SIZE) continue;
            const brel_header h =
                wire_read_header(reinterpret_cast<const char*>(d->data()));
            if (h.ack != 0 || h.syn != 0) continue;
            {
              std::lock_guard<std::mutex> held(lock_);
              seen_.push_back(h.seq_num);
            }
            changed_.notify_all();
            peer_.inject(server_ack(h.seq_num));
          }
        }) {}
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // Waits (10 s at most) until a data PDU numbered seq has come.
  bool wait_for(uint32_t seq) {
    std::unique_lock<std::mutex> held(lock_);
    return changed_.wait_for(held, 10s, [&] {
      return std::find(seen_.begin(), seen_.end(), seq) != seen_.end();
    });
  }
  std::vector<uint32_t> seen() {
    std::lock_guard<std::mutex> held(lock_);
    return seen_;
  }

 private:
  FakePeer peer_ = FakePeer::server();
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<uint32_t> seen_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A client-mode core whose socket 0 is connected at level 6, its link
// running the script, and the time-out's values of each test.
void connect_at_level_6(const char* script) {
  debug = 1;
  window_size = 8;
  std::string error;
  ASSERT_TRUE(link_script(script, &error)) << error;
  version = 2;  // connected at once, as the handshake would leave it
  StdoutCapture quiet;
  ASSERT_EQ(brel_socket(CLIENT), 0);
  ASSERT_EQ(brel_connect(0, kServerAddr), 0);
  version = BREL_LEVEL_SR;
}

int send(const std::string& m) {
  std::vector<char> bytes(m.begin(), m.end());
  return brel_send(0, bytes.data(), static_cast<int>(bytes.size()));
}

// The values of a line of a round trip that changed the time-out.
struct Sample {
  long long rto, rtt, srtt, rttvar;
  unsigned seq;
};
bool read_sample(const std::string& line, Sample* s) {
  int end = 0;
  return std::sscanf(line.c_str(),
                     "temporisateur : %lld us (aller-retour du message %u : "
                     "%lld us, lisse %lld us, ecart %lld us)%n",
                     &s->rto, &s->seq, &s->rtt, &s->srtt, &s->rttvar,
                     &end) == 5 &&
         static_cast<size_t>(end) == line.size();
}

// Four messages held 30, 60, 90 and 120 ms by the link: each
// acknowledgement is a round trip (the time-out stays some 20 ms or more
// above the next one: no copy), and each line the time-out prints is what
// the smoothed estimate and its variation make of the round trip it names,
// from the line before (the trace prints microseconds, the engine counts
// nanoseconds).
TEST(SelectiveRepeatTimeOut, FollowsTheRoundTripsTheLinkMakes) {
  EchoServer server;
  connect_at_level_6(
      "delay data#1 30; delay data#2 60; delay data#3 90; delay data#4 120");
  timeout = 1000;
  rto_min_us = 1;
  rto_max_us = 10000000;
  gap_resend = 0;
  StdoutCapture out;
  for (int i = 0; i < 4; ++i) send(std::string("m") + std::to_string(i));
  EXPECT_EQ(brel_close(0), 0);
  out.stop();
  const Lines lines = out.lines();
  EXPECT_EQ(starting(lines, {"Packet renvoye", "expiration"}), Lines{});
  const Lines samples = starting(lines, {"temporisateur"});
  ASSERT_EQ(samples.size(), 4u) << "one change per round trip";
  long long srtt = 0, rttvar = 0;
  std::vector<uint32_t> measured;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i]);
    Sample got{};
    ASSERT_TRUE(read_sample(samples[i], &got));
    const long long rto = got.rto;
    const uint32_t seq = got.seq;
    const long long rtt = got.rtt;
    measured.push_back(seq);
    EXPECT_GE(rtt, 30000 * (seq + 1)) << "held by the link";
    EXPECT_EQ(seq, i) << "the acknowledgements come in order";
    const long long want_srtt = i == 0 ? rtt : (7 * srtt + rtt) / 8;
    const long long want_rttvar =
        i == 0 ? rtt / 2 : (3 * rttvar + std::llabs(srtt - rtt)) / 4;
    srtt = got.srtt;
    rttvar = got.rttvar;
    EXPECT_NEAR(srtt, want_srtt, 2);
    EXPECT_NEAR(rttvar, want_rttvar, 2);
    // rttvar printed short of up to 1 us, four times.
    EXPECT_NEAR(rto, srtt + std::max(50LL, 4 * rttvar), 6);
  }
  EXPECT_EQ(measured, (std::vector<uint32_t>{0, 1, 2, 3}));
}

// The first copy of message 0 and its next three are lost: each expiry of
// the oldest message doubles the time-out, from the lowest bound (where the
// round trip of message 1 put it) to the highest, where it stays. The ack
// of message 0, sent five times, is no round trip, but it shows the path
// works again: it ends the doubling, back to the estimate, and message 2's
// round trip, sent once, leaves the time-out where it is.
TEST(SelectiveRepeatTimeOut,
     DoublesAtEachExpiryUpToItsBoundUntilTheNextAcknowledgement) {
  EchoServer server;
  connect_at_level_6("drop data#1,3-5");
  timeout = 300;  // message 0's first timer: long past message 1's ack
  // The lowest bound is where any round trip under 50 ms puts the time-out
  // (three round trips at the first sample): a loaded machine's loopback
  // has taken 21 ms.
  rto_min_us = 150000;
  rto_max_us = 1200000;
  gap_resend = 0;
  StdoutCapture out;
  send("m0");
  send("m1");
  ASSERT_TRUE(server.wait_for(0)) << "the fifth copy of message 0";
  send("m2");
  EXPECT_EQ(brel_close(0), 0);
  out.stop();
  const Lines lines = out.lines();
  Lines changes = starting(lines, {"temporisateur"});
  for (std::string& l : changes) {
    const auto cut = l.find(" : ", l.find("aller-retour"));
    if (l.find("aller-retour") != std::string::npos) l.resize(cut);
  }
  EXPECT_EQ(changes,
            (Lines{"temporisateur : 150000 us (aller-retour du message 1",
                   "temporisateur : 300000 us (double apres expiration)",
                   "temporisateur : 600000 us (double apres expiration)",
                   "temporisateur : 1200000 us (double apres expiration)",
                   "temporisateur : 150000 us (fin du doublement, message 0 "
                   "acquitte)"}));
  EXPECT_EQ(starting(lines, {"expiration"}),
            Lines(4, "expiration du temporisateur du message 0, renvoi"));
  EXPECT_EQ(server.seen(), (std::vector<uint32_t>{1, 0, 2}));
}

// Message 2's first copy is lost: the acks of messages 3 and 4, sent after
// it, show the gap, and it is sent again at once, its timer (1 s at least)
// far off. Its acknowledgement, of a copy, is no round trip.
TEST(SelectiveRepeatGap, LostMessageGoesAgainAtTheSecondLaterAck) {
  EchoServer server;
  connect_at_level_6("drop data#3");
  timeout = 1000;
  rto_min_us = 1000000;
  gap_resend = 2;
  StdoutCapture out;
  for (int i = 0; i < 6; ++i) send(std::string("m") + std::to_string(i));
  EXPECT_EQ(brel_close(0), 0);
  out.stop();
  const Lines lines = out.lines();
  const Lines steps = starting(
      lines, {"Ack recu", "ack manquant", "Packet renvoye", "expiration"});
  ASSERT_EQ(steps.size(), 8u) << testing::PrintToString(steps);
  EXPECT_EQ(Lines(steps.begin(), steps.begin() + 6),
            (Lines{"Ack recu pour le message 0", "Ack recu pour le message 1",
                   "Ack recu pour le message 3", "Ack recu pour le message 4",
                   "ack manquant du message 2, 2 ack(s) de messages envoyes "
                   "apres lui, renvoi",
                   "Packet renvoye (seq 2)"}));
  Lines last(steps.begin() + 6, steps.end());
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (Lines{"Ack recu pour le message 2",
                         "Ack recu pour le message 5"}));
  EXPECT_TRUE(has_subsequence(
      lines,
      join({{"ack manquant du message 2, 2 ack(s) de messages "
             "envoyes apres lui, renvoi"},
            pdu_block("renvoi du pdu data:",
                      {0, kClientPdusServerPort, 2, BREL_NO_NUMBER, 0, 0, 0},
                      "m2"),
            {"Packet renvoye (seq 2)"}})));
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("aller-retour du message 2 "), std::string::npos) << l;
  }
  std::vector<uint32_t> seen = server.seen();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
