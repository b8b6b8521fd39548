// The lossy send: one rand() draw per datagram against a threshold derived
// from the loss rate. The generator is never seeded, so a child process that
// replays the default sequence tells the test which sends must be dropped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/brel_core_internal.hpp"
#include "support/fake_peer.hpp"
#include "support/rand_draws.hpp"
#include "support/stdout_capture.hpp"

namespace {

const std::string kDropLine = "[BREL-CORE] Perte du paquet";

struct Decision {
  unsigned short rate;
  int draw;
  bool dropped;
};

// The threshold is round(rate / 100 * 2147483647); a draw equal to it drops.
const Decision kDecisions[] = {
    {0, 0, true},
    {0, 1, false},
    {20, 429496729, true},
    {20, 429496730, false},
    {50, 1073741824, true},  // 1073741823.5 rounds up
    {50, 1073741825, false},
    {99, 2126008811, true},
    {99, 2126008812, false},
    {100, 0, true},
    {100, 2147483647, true},
    {101, 2147483647, true},  // above 100 counts as 100
    {65535, 2147483647, true},
};

void PrintTo(const Decision& d, std::ostream* os) {
  *os << d.rate << "% draw " << d.draw;
}

class LossDecision : public ::testing::TestWithParam<Decision> {};

TEST_P(LossDecision, DropsUpToTheThresholdIncluded) {
  EXPECT_EQ(loss_drops(GetParam().draw, GetParam().rate), GetParam().dropped);
}

INSTANTIATE_TEST_SUITE_P(LossEmulator, LossDecision,
                         ::testing::ValuesIn(kDecisions), [](const auto& info) {
                           return "Rate" + std::to_string(info.param.rate) +
                                  "Draw" + std::to_string(info.param.draw);
                         });

struct RateCase {
  unsigned short rate;
  int threshold;
};

const RateCase kRates[] = {
    {0, 0},
    {20, 429496729},
    {50, 1073741824},
    {100, 2147483647},
    {150, 2147483647},
};

void PrintTo(const RateCase& r, std::ostream* os) { *os << r.rate << "%"; }

class LossySend : public ::testing::TestWithParam<RateCase> {};

// Each IP_send draws once: exactly the predicted datagrams arrive, one drop
// line per loss, every call returns the payload size, and the generator has
// moved by one draw per call.
TEST_P(LossySend, DropsExactlyThePredictedDatagrams) {
  constexpr int kSends = 24;
  const std::vector<int> draws = fresh_draws(kSends + 1);
  ASSERT_EQ(draws.size(), static_cast<size_t>(kSends + 1));
  FakePeer peer = FakePeer::server();
  ASSERT_EQ(initialize_components(CLIENT), 1);
  set_loss_rate(GetParam().rate);

  char payload[] = "0123456789";
  std::vector<std::string> lines;
  {
    StdoutCapture out;
    for (uint32_t seq = 0; seq < kSends; ++seq) {
      brel_pdu pdu{{1, 1234, seq, 0, 0, 0, 0}, {payload, 10}};
      EXPECT_EQ(IP_send(pdu, {}), 10) << "send " << seq;
    }
    lines = out.lines();
  }
  EXPECT_EQ(rand(), draws[kSends]);

  std::vector<std::string> expected_lines;
  for (uint32_t seq = 0; seq < kSends; ++seq) {
    if (draws[seq] <= GetParam().threshold) {
      expected_lines.push_back(kDropLine);
    } else {
      peer.expect(pdu_bytes(1, 1234, seq, 0, 0, 0, 0, payload),
                  std::chrono::seconds(1));
    }
  }
  peer.expect_nothing(std::chrono::milliseconds(50));
  EXPECT_EQ(lines, expected_lines);
}

INSTANTIATE_TEST_SUITE_P(LossEmulator, LossySend, ::testing::ValuesIn(kRates),
                         [](const auto& info) {
                           return "Rate" + std::to_string(info.param.rate);
                         });

TEST(LossEmulator, RefusedBeforeStartUpWithoutADraw) {
  const std::vector<int> draws = fresh_draws(1);
  ASSERT_EQ(draws.size(), 1u);
  char area[8] = "abc";
  brel_pdu pdu{{1, 1234, 0, 0, 0, 0, 0}, {area, 3}};
  StdoutCapture out;
  EXPECT_EQ(IP_send(pdu, {}), -1);
  EXPECT_EQ(IP_recv(&pdu, nullptr, 5), -1);
  EXPECT_EQ(pdu.payload.size, 3);
  out.stop();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(rand(), draws[0]);
}

TEST(LossEmulator, FullSendSkipsTheDraw) {
  const std::vector<int> draws = fresh_draws(1);
  ASSERT_EQ(draws.size(), 1u);
  FakePeer peer = FakePeer::server();
  ASSERT_EQ(initialize_components(CLIENT), 1);
  set_loss_rate(100);
  Bytes datagram = pdu_bytes(1, 1234, 1, 0, 0, 0, 0, "abc");
  StdoutCapture out;
  EXPECT_EQ(full_send({reinterpret_cast<char*>(datagram.data()),
                       static_cast<int32_t>(datagram.size())}),
            18);
  out.stop();
  peer.expect(datagram, std::chrono::seconds(1));
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(rand(), draws[0]);
}

// The kept loss emulator on encoded bytes draws once per call, as IP_send's
// link does: everything dropped at 100 %, everything sent at 0 %.
TEST(LossEmulator, CoreSendOnEncodedBytesDrawsOnce) {
  const std::vector<int> draws = fresh_draws(3);
  ASSERT_EQ(draws.size(), 3u);
  FakePeer peer = FakePeer::server();
  ASSERT_EQ(initialize_components(CLIENT), 1);
  Bytes datagram = pdu_bytes(1, 1234, 1, 0, 0, 0, 0, "abc");
  const brel_payload bytes{reinterpret_cast<char*>(datagram.data()),
                           static_cast<int32_t>(datagram.size())};
  StdoutCapture out;
  set_loss_rate(100);
  EXPECT_EQ(brel_core_send(bytes), 18);
  set_loss_rate(0);
  EXPECT_EQ(brel_core_send(bytes), 18);
  out.stop();
  peer.expect(datagram, std::chrono::seconds(1));
  peer.expect_nothing(std::chrono::milliseconds(100));
  EXPECT_EQ(out.lines(), std::vector<std::string>{kDropLine});
  EXPECT_EQ(rand(), draws[2]);
}

}  // namespace
