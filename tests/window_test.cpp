// The windows of levels 5 (Go-Back-N) and 6 (Selective Repeat) as pure
// decisions: the receiver's table (in order, out of order inside and outside
// the window, repeated, across the wrap of the sequence space), the sender's
// (cumulative and selective acknowledgements, repeats, numbers never sent,
// timers), the window filling and draining, and a run of both against each
// other with one loss of each kind at each position of the window.
#include "window.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// "m" followed by n, built piece by piece: GCC 12's optimiser reports a
// false -Wrestrict for a literal + std::to_string in Release builds.
std::string message_name(unsigned long long n) {
  std::string name = "m";
  name += std::to_string(n);
  return name;
}

constexpr int GBN = BREL_LEVEL_GBN;
constexpr int SR = BREL_LEVEL_SR;
constexpr uint64_t k32 = 4294967296ULL;

std::string text(const std::vector<char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------
// Receiver
// ---------------------------------------------------------------------------

// What the receiver must answer to one arrival.
struct Answer {
  DataVerdict verdict;
  bool ack;
  uint32_t ack_num;
  std::vector<std::string> delivered;
};

struct ReceiverCase {
  const char* name;
  int level;
  int window;
  uint64_t space;
  uint32_t first;                // expected before the first arrival
  std::vector<uint32_t> arrive;  // numbers, each with the payload "m<n>"
  std::vector<Answer> answers;   // one per arrival
  uint32_t expected_after;
};

void PrintTo(const ReceiverCase& c, std::ostream* os) { *os << c.name; }

constexpr DataVerdict IN = DataVerdict::kInOrder;
constexpr DataVerdict KEPT = DataVerdict::kKept;
constexpr DataVerdict DROP = DataVerdict::kDiscarded;
constexpr DataVerdict REP = DataVerdict::kRepeat;
constexpr DataVerdict OUT = DataVerdict::kOutside;

const ReceiverCase kReceiverCases[] = {
    {"GbnInOrder",
     GBN,
     8,
     k32,
     0,
     {0, 1, 2},
     {{IN, true, 0, {"m0"}}, {IN, true, 1, {"m1"}}, {IN, true, 2, {"m2"}}},
     3},
    // Ahead inside the window: thrown away, the last in-order one
    // acknowledged again; before anything was taken that is 2^32 - 1.
    {"GbnFirstLostAcksTheNumberBefore",
     GBN,
     8,
     k32,
     0,
     {1, 0},
     {{DROP, true, 4294967295U, {}}, {IN, true, 0, {"m0"}}},
     1},
    {"GbnOutOfOrderIsDiscardedAndCumulativeAckRepeated",
     GBN,
     8,
     k32,
     0,
     {0, 2, 3, 1, 2},
     {{IN, true, 0, {"m0"}},
      {DROP, true, 0, {}},
      {DROP, true, 0, {}},
      {IN, true, 1, {"m1"}},
      {IN, true, 2, {"m2"}}},
     3},
    {"GbnRepeatAcksTheLastInOrder",
     GBN,
     8,
     k32,
     0,
     {0, 1, 0},
     {{IN, true, 0, {"m0"}}, {IN, true, 1, {"m1"}}, {REP, true, 1, {}}},
     2},
    // The last of the window is still ahead; one past it was never sent.
    {"GbnEdgesOfTheWindow",
     GBN,
     8,
     k32,
     0,
     {7, 8},
     {{DROP, true, 4294967295U, {}}, {OUT, false, 0, {}}},
     0},
    {"GbnAcrossTheWrapOf32Bits",
     GBN,
     8,
     k32,
     4294967295U,
     {4294967295U, 0, 1},
     {{IN, true, 4294967295U, {"m4294967295"}},
      {IN, true, 0, {"m0"}},
      {IN, true, 1, {"m1"}}},
     2},

    {"SrInOrder",
     SR,
     8,
     k32,
     0,
     {0, 1},
     {{IN, true, 0, {"m0"}}, {IN, true, 1, {"m1"}}},
     2},
    // Kept out of order, each acknowledged with its own number, delivered
    // in order once the gap is filled.
    {"SrKeepsOutOfOrderAndDeliversInOrder",
     SR,
     8,
     k32,
     0,
     {2, 1, 0, 3},
     {{KEPT, true, 2, {}},
      {KEPT, true, 1, {}},
      {IN, true, 0, {"m0", "m1", "m2"}},
      {IN, true, 3, {"m3"}}},
     4},
    {"SrKeptTwiceIsARepeat",
     SR,
     8,
     k32,
     0,
     {1, 1, 0},
     {{KEPT, true, 1, {}}, {REP, true, 1, {}}, {IN, true, 0, {"m0", "m1"}}},
     2},
    // Below the window: delivered already, its acknowledgement sent again
    // (it was lost, or the sender would not repeat it).
    {"SrBelowTheWindowIsAckedAgain",
     SR,
     4,
     k32,
     0,
     {0, 1, 2, 3, 0, 4},
     {{IN, true, 0, {"m0"}},
      {IN, true, 1, {"m1"}},
      {IN, true, 2, {"m2"}},
      {IN, true, 3, {"m3"}},
      {REP, true, 0, {}},
      {IN, true, 4, {"m4"}}},
     5},
    {"SrEdgesOfTheWindow",
     SR,
     4,
     k32,
     0,
     {3, 4},
     {{KEPT, true, 3, {}}, {OUT, false, 0, {}}},
     0},
    {"SrFourBelowIsStillARepeatFiveIsOutside",
     SR,
     4,
     k32,
     10,
     {6, 5},
     {{REP, true, 6, {}}, {OUT, false, 0, {}}},
     10},
    {"SrAcrossTheWrapOfASmallSpace",
     SR,
     4,
     8,
     6,
     {7, 0, 6, 1},
     {{KEPT, true, 7, {}},
      {KEPT, true, 0, {}},
      {IN, true, 6, {"m6", "m7", "m0"}},
      {IN, true, 1, {"m1"}}},
     2},
    // The classic failure: a window of 3 in a space of 4. Messages 0-2 are
    // delivered and their acks lost; the sender's copy of 0 then falls in
    // the receiver's window [3, 0, 1] and is taken as new.
    {"SrWindowAboveHalfTheSpaceTakesAStaleCopyAsNew",
     SR,
     3,
     4,
     0,
     {0, 1, 2, 0},
     {{IN, true, 0, {"m0"}},
      {IN, true, 1, {"m1"}},
      {IN, true, 2, {"m2"}},
      {KEPT, true, 0, {}}},
     3},
    // With half the space (2 of 4) the same copy is known for a repeat.
    {"SrWindowOfHalfTheSpaceKnowsTheStaleCopy",
     SR,
     2,
     4,
     0,
     {0, 1, 0},
     {{IN, true, 0, {"m0"}}, {IN, true, 1, {"m1"}}, {REP, true, 0, {}}},
     2},
};

class Receiver : public testing::TestWithParam<ReceiverCase> {};

TEST_P(Receiver, DecisionTable) {
  const ReceiverCase& c = GetParam();
  ASSERT_EQ(c.arrive.size(), c.answers.size());
  ReceiverWindow w = receiver_window(c.first);
  for (size_t i = 0; i < c.arrive.size(); ++i) {
    const std::string payload = message_name(c.arrive[i]);
    DataStep step =
        receiver_data(w, c.level, c.window, c.space, c.arrive[i],
                      payload.data(), static_cast<int>(payload.size()));
    const Answer& a = c.answers[i];
    SCOPED_TRACE("arrival " + std::to_string(i) + ", seq " +
                 std::to_string(c.arrive[i]));
    EXPECT_EQ(step.verdict, a.verdict);
    EXPECT_EQ(step.ack, a.ack);
    if (a.ack) {
      EXPECT_EQ(step.ack_num, a.ack_num);
    }
    std::vector<std::string> got;
    for (const std::vector<char>& d : step.deliver) got.push_back(text(d));
    EXPECT_EQ(got, a.delivered);
    if (!got.empty()) {
      EXPECT_EQ(step.delivered_kept.size(), got.size() - 1);
    }
  }
  EXPECT_EQ(w.expected, c.expected_after);
  EXPECT_TRUE(w.kept.empty() || c.level == SR);
}

INSTANTIATE_TEST_SUITE_P(Windows, Receiver, testing::ValuesIn(kReceiverCases),
                         [](const auto& info) { return info.param.name; });

TEST(Receiver, EmptyPayloadIsDeliveredAsAnEmptyMessage) {
  ReceiverWindow w = receiver_window(0);
  DataStep step = receiver_data(w, SR, 8, k32, 0, nullptr, 0);
  EXPECT_EQ(step.verdict, IN);
  ASSERT_EQ(step.deliver.size(), 1u);
  EXPECT_TRUE(step.deliver[0].empty());
}

// ---------------------------------------------------------------------------
// Sender
// ---------------------------------------------------------------------------

constexpr WindowTime kRto = 10;

// A sender with messages first .. first + n - 1 sent at time 0.
SenderWindow sent(int level, uint32_t n, uint32_t first = 0,
                  uint64_t space = k32) {
  SenderWindow w = sender_window(first);
  for (uint32_t i = 0; i < n; ++i) {
    std::string m = message_name(i);
    sender_add(w, level, space, m.data(), static_cast<int>(m.size()), 0, kRto);
  }
  return w;
}

struct AckCase {
  const char* name;
  int level;
  uint32_t ack_num;
  AckVerdict verdict;
  uint32_t acknowledged;
  uint32_t base_after;
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

constexpr AckVerdict CUM = AckVerdict::kCumulative;
constexpr AckVerdict SEL = AckVerdict::kSelective;
constexpr AckVerdict AREP = AckVerdict::kRepeat;
constexpr AckVerdict AOUT = AckVerdict::kOutside;

// Against a window of 8 holding 10 .. 13 (10 and 11 of the earlier ones
// acknowledged, so 2 .. 9 count as repeats).
const AckCase kAckCases[] = {
    {"GbnOldestIsCumulativeForOne", GBN, 10, CUM, 1, 11},
    {"GbnLaterCoversEverythingBefore", GBN, 12, CUM, 3, 13},
    {"GbnNewestEmptiesTheWindow", GBN, 13, CUM, 4, 14},
    {"GbnJustBeforeTheBaseIsARepeat", GBN, 9, AREP, 0, 10},
    {"GbnWindowBeforeTheBaseIsARepeat", GBN, 2, AREP, 0, 10},
    {"GbnOlderThanTheWindowIsOutside", GBN, 1, AOUT, 0, 10},
    {"GbnNotYetSent", GBN, 14, AOUT, 0, 10},
    {"GbnNoNumber", GBN, 4294967295U, AOUT, 0, 10},
    {"SrOldestSlidesTheWindow", SR, 10, SEL, 1, 11},
    {"SrLaterOnlyMarksIt", SR, 12, SEL, 0, 10},
    {"SrJustBeforeTheBaseIsARepeat", SR, 9, AREP, 0, 10},
    {"SrNotYetSent", SR, 14, AOUT, 0, 10},
};

class SenderAck : public testing::TestWithParam<AckCase> {};

TEST_P(SenderAck, DecisionTable) {
  const AckCase& c = GetParam();
  SenderWindow w = sent(c.level, 4, 10);
  AckStep step = sender_ack(w, c.level, 8, k32, c.ack_num, 5, kRto);
  EXPECT_EQ(step.verdict, c.verdict);
  EXPECT_EQ(step.acknowledged, c.acknowledged);
  EXPECT_EQ(w.base, c.base_after);
  EXPECT_EQ(w.next, 14u);
  EXPECT_EQ(in_flight(w), 14u - c.base_after);
}

INSTANTIATE_TEST_SUITE_P(Windows, SenderAck, testing::ValuesIn(kAckCases),
                         [](const auto& info) { return info.param.name; });

TEST(Sender, SelectiveAcksOutOfOrderSlideOnceTheOldestComes) {
  SenderWindow w = sent(SR, 4);
  EXPECT_EQ(sender_ack(w, SR, 8, k32, 2, 1, kRto).acknowledged, 0u);
  EXPECT_EQ(sender_ack(w, SR, 8, k32, 2, 1, kRto).verdict, AREP);
  EXPECT_EQ(sender_ack(w, SR, 8, k32, 1, 1, kRto).acknowledged, 0u);
  AckStep step = sender_ack(w, SR, 8, k32, 0, 1, kRto);
  EXPECT_EQ(step.verdict, SEL);
  EXPECT_EQ(step.acknowledged, 3u);
  EXPECT_EQ(w.base, 3u);
  ASSERT_NE(sender_slot(w, 3, k32), nullptr);
  EXPECT_EQ(text(sender_slot(w, 3, k32)->data), "m3");
  EXPECT_EQ(sender_slot(w, 2, k32), nullptr);
}

TEST(Sender, WindowFillsAndDrains) {
  for (int level : {GBN, SR}) {
    SCOPED_TRACE(level);
    SenderWindow w = sender_window(0);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_FALSE(window_full(w, 3));
      EXPECT_EQ(sender_add(w, level, k32, "x", 1, 0, kRto), i);
    }
    EXPECT_TRUE(window_full(w, 3));
    sender_ack(w, level, 3, k32, 0, 1, kRto);
    EXPECT_FALSE(window_full(w, 3));
    EXPECT_EQ(sender_add(w, level, k32, "y", 1, 1, kRto), 3u);
    EXPECT_TRUE(window_full(w, 3));
    for (uint32_t n = 1; n <= 3; ++n) sender_ack(w, level, 3, k32, n, 2, kRto);
    EXPECT_EQ(in_flight(w), 0u);
    WindowTime when = 0;
    EXPECT_FALSE(next_deadline(w, level, &when));
    EXPECT_TRUE(sender_expired(w, level, 1000, kRto).empty());
  }
}

TEST(Sender, NumbersWrapWithTheSpace) {
  SenderWindow w = sent(GBN, 3, 6, 8);
  EXPECT_EQ(w.next, 1u);
  EXPECT_EQ(sender_ack(w, GBN, 3, 8, 0, 1, kRto).acknowledged, 3u);
  EXPECT_EQ(w.base, 1u);
}

TEST(Sender, GoBackNHasOneTimerForTheOldestAndSendsTheWholeWindowAgain) {
  SenderWindow w = sent(GBN, 3);
  WindowTime when = 0;
  ASSERT_TRUE(next_deadline(w, GBN, &when));
  EXPECT_EQ(when, kRto);
  EXPECT_TRUE(sender_expired(w, GBN, kRto - 1, kRto).empty());
  EXPECT_EQ(sender_expired(w, GBN, kRto, kRto),
            (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(w.stalled, 1);
  // The ack that moves the window restarts the timer from its arrival.
  sender_ack(w, GBN, 8, k32, 0, 12, kRto);
  EXPECT_EQ(w.stalled, 0);
  ASSERT_TRUE(next_deadline(w, GBN, &when));
  EXPECT_EQ(when, 12 + kRto);
  // A repeated ack does not.
  sender_ack(w, GBN, 8, k32, 0, 15, kRto);
  ASSERT_TRUE(next_deadline(w, GBN, &when));
  EXPECT_EQ(when, 12 + kRto);
  EXPECT_EQ(sender_expired(w, GBN, 12 + kRto, kRto),
            (std::vector<uint32_t>{1, 2}));
}

// The one timer runs from the sending of the oldest message: new messages
// do not push it back (a sender that keeps getting lines would never time
// out its oldest lost one), and the first into an empty window starts it.
TEST(Sender, GoBackNTimerStartsOnlyWhenTheWindowWasEmpty) {
  SenderWindow w = sender_window(0);
  sender_add(w, GBN, k32, "a", 1, 0, kRto);
  sender_add(w, GBN, k32, "b", 1, 4, kRto);
  sender_add(w, GBN, k32, "c", 1, kRto - 1, kRto);
  WindowTime when = 0;
  ASSERT_TRUE(next_deadline(w, GBN, &when));
  EXPECT_EQ(when, kRto);
  EXPECT_EQ(sender_expired(w, GBN, kRto, kRto),
            (std::vector<uint32_t>{0, 1, 2}));
  sender_ack(w, GBN, 8, k32, 2, 12, kRto);  // the window is empty again
  sender_add(w, GBN, k32, "d", 1, 30, kRto);
  sender_add(w, GBN, k32, "e", 1, 35, kRto);
  ASSERT_TRUE(next_deadline(w, GBN, &when));
  EXPECT_EQ(when, 30 + kRto);
}

TEST(Sender, SelectiveRepeatHasATimerPerMessage) {
  SenderWindow w = sender_window(0);
  sender_add(w, SR, k32, "a", 1, 0, kRto);
  sender_add(w, SR, k32, "b", 1, 4, kRto);
  sender_add(w, SR, k32, "c", 1, 6, kRto);
  sender_ack(w, SR, 8, k32, 2, 7, kRto);  // c needs no copy
  WindowTime when = 0;
  ASSERT_TRUE(next_deadline(w, SR, &when));
  EXPECT_EQ(when, kRto);
  EXPECT_EQ(sender_expired(w, SR, kRto, kRto), (std::vector<uint32_t>{0}));
  EXPECT_EQ(w.stalled, 1);
  ASSERT_TRUE(next_deadline(w, SR, &when));
  EXPECT_EQ(when, 4 + kRto);
  EXPECT_EQ(sender_expired(w, SR, 4 + kRto, kRto), (std::vector<uint32_t>{1}));
  EXPECT_EQ(w.stalled, 1) << "only the oldest message's time-outs count";
  EXPECT_EQ(sender_expired(w, SR, 100, kRto), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(w.stalled, 2);
}

// Only the ack of a message sent once measures a round trip: the ack of a
// message sent again may answer any of its copies.
TEST(Sender, SelectiveRepeatMeasuresOnlyMessagesSentOnce) {
  SenderWindow w = sender_window(0);
  sender_add(w, SR, k32, "a", 1, 100, kRto);
  sender_add(w, SR, k32, "b", 1, 103, kRto);
  AckStep step = sender_ack(w, SR, 8, k32, 1, 130, kRto);
  EXPECT_TRUE(step.sampled);
  EXPECT_EQ(step.rtt, 27);
  EXPECT_EQ(sender_expired(w, SR, 100 + kRto, kRto),
            (std::vector<uint32_t>{0}));
  step = sender_ack(w, SR, 8, k32, 0, 200, kRto);
  EXPECT_EQ(step.verdict, SEL);
  EXPECT_FALSE(step.sampled);
  // A copy sent for a gap is a copy too.
  sender_add(w, SR, k32, "c", 1, 300, kRto);
  sender_add(w, SR, k32, "d", 1, 301, kRto);
  sender_ack(w, SR, 8, k32, 3, 302, kRto);
  EXPECT_EQ(sender_gaps(w, 1, 303, kRto), (std::vector<uint32_t>{2}));
  EXPECT_FALSE(sender_ack(w, SR, 8, k32, 2, 304, kRto).sampled);
  // Go-Back-N measures nothing.
  SenderWindow g = sent(GBN, 1);
  EXPECT_FALSE(sender_ack(g, GBN, 8, k32, 0, 5, kRto).sampled);
}

// A new time-out applies at once to every timer running, from the latest
// copy of each message: a doubling puts them all off.
TEST(Sender, SelectiveRepeatTimersFollowANewTimeOut) {
  SenderWindow w = sender_window(0);
  sender_add(w, SR, k32, "a", 1, 0, kRto);
  sender_add(w, SR, k32, "b", 1, 4, kRto);
  sender_add(w, SR, k32, "c", 1, 5, kRto);
  sender_ack(w, SR, 8, k32, 2, 6, kRto);
  EXPECT_EQ(sender_expired(w, SR, kRto, kRto), (std::vector<uint32_t>{0}));
  sender_retime(w, 3 * kRto);
  WindowTime when = 0;
  ASSERT_TRUE(next_deadline(w, SR, &when));
  EXPECT_EQ(when, 4 + 3 * kRto) << "b, sent at 4";
  EXPECT_TRUE(sender_expired(w, SR, 4 + 3 * kRto - 1, kRto).empty());
  EXPECT_EQ(sender_expired(w, SR, kRto + 3 * kRto, kRto),
            (std::vector<uint32_t>{0, 1}))
      << "a from its copy at kRto";
}

// The doubling at the oldest message's time-out: the oldest goes now, the
// others start again from now with the doubled time-out, even those whose
// timer had run out (b's and c's, at 11 and 12).
TEST(Sender, SelectiveRepeatDoublingPutsOffTheOthersNotTheOldest) {
  SenderWindow w = sender_window(0);
  sender_add(w, SR, k32, "a", 1, 0, kRto);
  sender_add(w, SR, k32, "b", 1, 1, kRto);
  sender_add(w, SR, k32, "c", 1, 2, kRto);
  sender_backed_off(w, 2 * kRto, 15);
  EXPECT_EQ(sender_expired(w, SR, 15, 2 * kRto), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(sender_expired(w, SR, 15 + 2 * kRto - 1, 2 * kRto).empty());
  EXPECT_EQ(sender_expired(w, SR, 15 + 2 * kRto, 2 * kRto),
            (std::vector<uint32_t>{0, 1, 2}));
}

// A gap: acks of messages whose first copy left after a message's last one.
// Each row sends messages 0 .. sends - 1 at times 0, 1, ..., loses some,
// then takes acks in order; after each ack, what the gap sends again.
struct GapCase {
  const char* name;
  int threshold;
  uint32_t sends;
  // Each step: an ack, or (with expire) a time-out pass, every timer run
  // out by then.
  struct Step {
    uint32_t ack;
    std::vector<uint32_t> again;  // sent again for the gap after it
    bool expire = false;
  };
  std::vector<Step> steps;
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

const GapCase kGapCases[] = {
    // 1 lost: the acks of 2 and 3 show it; the copy left after 4, whose ack
    // shows no gap for it.
    {"TwoLaterAcksSendItAgain", 2, 5, {{0, {}}, {2, {}}, {3, {1}}, {4, {}}}},
    {"OneLaterAckIsEnoughAtThresholdOne", 1, 3, {{1, {0}}, {2, {}}}},
    {"ZeroNeverSendsForAGap", 0, 5, {{2, {}}, {3, {}}, {4, {}}}},
    // Two messages lost: both are sent again at the same ack, in order.
    {"EveryMessageBehindTheAcksGoesInOrder", 2, 5, {{3, {}}, {4, {0, 1, 2}}}},
    // The copy of 1 left after 3: the ack of 3 shows no gap for it, only
    // those of messages sent after the copy would.
    {"ACopyIsSentOnceForAGap", 1, 4, {{0, {}}, {2, {1}}, {3, {}}}},
    // A time-out's copy starts the count afresh too.
    {"ATimeOutsCopyStartsTheCountAfresh",
     2,
     4,
     {{2, {}}, {0, {}, true}, {3, {}}}},
    // 0 and 1 lost, sent again for the gap that 2 and 3 show, in that
    // order; the copy of 0 lost again: the ack of 1's copy, which left
    // after it, shows that gap too.
    {"TheAckOfACopySentForAGapShowsTheGapsOfEarlierCopies",
     1,
     3,
     {{2, {0, 1}}, {1, {0}}, {0, {}}}},
    // The same with a time-out's copy of 1: its ack may answer its first
    // copy, which left before 0's: no gap.
    {"TheAckOfATimeOutsCopyShowsNothingNew",
     2,
     3,
     {{2, {}}, {0, {}, true}, {1, {}}}},
    // An acknowledged message is never sent again for a gap.
    {"AcknowledgedMessagesAreNeverSentForAGap",
     1,
     3,
     {{0, {}}, {1, {}}, {2, {}}}},
};

class SenderGap : public testing::TestWithParam<GapCase> {};

TEST_P(SenderGap, CopiesAtTheGap) {
  const GapCase& c = GetParam();
  SenderWindow w = sender_window(0);
  for (uint32_t i = 0; i < c.sends; ++i) {
    sender_add(w, SR, k32, "m", 1, static_cast<WindowTime>(i), kRto);
  }
  WindowTime now = 100;
  for (const GapCase::Step& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(s.ack));
    if (s.expire) {
      EXPECT_FALSE(sender_expired(w, SR, now, kRto).empty());
      continue;
    }
    EXPECT_EQ(sender_ack(w, SR, 8, k32, s.ack, now, kRto).verdict, SEL);
    EXPECT_EQ(sender_gaps(w, c.threshold, now, kRto), s.again);
    for (uint32_t seq : s.again) {
      const WindowSlot* slot = sender_slot(w, seq, k32);
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(slot->deadline, now + kRto) << "its timer restarts";
      EXPECT_EQ(slot->gap, 0);
    }
    ++now;
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, SenderGap, testing::ValuesIn(kGapCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Sender against receiver, one loss
// ---------------------------------------------------------------------------

enum class Lose { kData, kAck };

struct LossRun {
  std::vector<std::string> delivered;
  int copies = 0;     // data PDUs sent again
  int repeats = 0;    // arrivals the receiver called repeats
  int discarded = 0;  // arrivals Go-Back-N threw away
};

// A window of w messages sent back to back at time 0 over a link without
// delay; the first copy of message `at` (kData) or the first acknowledgement
// of it (kAck) is lost, nothing else. Runs until every message is
// acknowledged, time jumping from one time-out to the next.
LossRun run_with_one_loss(int level, int window, Lose lose, uint32_t at) {
  SenderWindow s = sender_window(0);
  ReceiverWindow r = receiver_window(0);
  LossRun run;
  bool data_lost = false;
  bool ack_lost = false;
  std::vector<uint32_t> to_send;
  for (int i = 0; i < window; ++i) {
    std::string m = message_name(i);
    to_send.push_back(sender_add(s, level, k32, m.data(),
                                 static_cast<int>(m.size()), 0, kRto));
  }
  WindowTime now = 0;
  for (int round = 0; round < 100 && in_flight(s) > 0; ++round) {
    std::vector<uint32_t> acks;
    for (uint32_t seq : to_send) {
      if (lose == Lose::kData && seq == at && !data_lost) {
        data_lost = true;
        continue;
      }
      const WindowSlot* slot = sender_slot(s, seq, k32);
      if (slot == nullptr) {
        ADD_FAILURE() << "no slot for " << seq;
        return run;
      }
      DataStep step =
          receiver_data(r, level, window, k32, seq, slot->data.data(),
                        static_cast<int>(slot->data.size()));
      for (const std::vector<char>& d : step.deliver) {
        run.delivered.push_back(text(d));
      }
      run.repeats += step.verdict == DataVerdict::kRepeat;
      run.discarded += step.verdict == DataVerdict::kDiscarded;
      if (step.ack) acks.push_back(step.ack_num);
    }
    for (uint32_t a : acks) {
      // The acknowledgement sent first for message `at`.
      if (lose == Lose::kAck && a == at && !ack_lost) {
        ack_lost = true;
        continue;
      }
      sender_ack(s, level, window, k32, a, now, kRto);
    }
    WindowTime when = 0;
    if (!next_deadline(s, level, &when)) break;
    now = when;
    to_send = sender_expired(s, level, now, kRto);
    run.copies += static_cast<int>(to_send.size());
  }
  return run;
}

TEST(OneLoss, EveryKindAtEveryPositionIsDeliveredOnceInOrder) {
  constexpr int kWindow = 5;
  std::vector<std::string> all;
  for (int i = 0; i < kWindow; ++i) all.push_back(message_name(i));
  for (int level : {GBN, SR}) {
    for (Lose lose : {Lose::kData, Lose::kAck}) {
      for (uint32_t at = 0; at < kWindow; ++at) {
        SCOPED_TRACE(std::string(level == GBN ? "Go-Back-N" : "Sel. Repeat") +
                     (lose == Lose::kData ? ", data " : ", ack ") +
                     std::to_string(at) + " lost");
        LossRun run = run_with_one_loss(level, kWindow, lose, at);
        EXPECT_EQ(run.delivered, all);
        int w = kWindow;
        int k = static_cast<int>(at);
        if (lose == Lose::kData && level == GBN) {
          // The whole window from the loss on goes again; what followed the
          // lost one the first time was thrown away.
          EXPECT_EQ(run.copies, w - k);
          EXPECT_EQ(run.discarded, w - k - 1);
          EXPECT_EQ(run.repeats, 0);
        } else if (lose == Lose::kData) {
          // Only the lost one goes again; the others were kept.
          EXPECT_EQ(run.copies, 1);
          EXPECT_EQ(run.repeats, 0);
        } else if (level == GBN) {
          // A later cumulative ack covers a lost one; the last ack has none
          // after it, and its message goes again as a repeat.
          EXPECT_EQ(run.copies, k == w - 1 ? 1 : 0);
          EXPECT_EQ(run.repeats, k == w - 1 ? 1 : 0);
        } else {
          // Each ack counts alone: its message goes again, a repeat.
          EXPECT_EQ(run.copies, 1);
          EXPECT_EQ(run.repeats, 1);
        }
      }
    }
  }
}

TEST(SeqArithmetic, DistanceAndSumWrapWithTheSpace) {
  EXPECT_EQ(seq_plus(4294967295U, 1, k32), 0u);
  EXPECT_EQ(seq_plus(3, 1, 4), 0u);
  EXPECT_EQ(seq_plus(2, 7, 4), 1u);
  EXPECT_EQ(seq_distance(4294967295U, 1, k32), 2u);
  EXPECT_EQ(seq_distance(1, 4294967295U, k32), k32 - 2);
  EXPECT_EQ(seq_distance(3, 1, 4), 2u);
  EXPECT_EQ(seq_distance(5, 5, 8), 0u);
}

}  // namespace
