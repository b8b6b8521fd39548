// The link: the script's grammar (good scripts as what they read as, bad ones
// as the exit they cause before anything is sent), each scripted action as
// the fake peer sees it, counting by kind with retransmissions, the delay
// that lets a later datagram overtake (sent by whichever thread waits), and
// the counters and queue shared by two sending threads.
#include "api/link.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/brel_core_internal.hpp"
#include "api/clock.hpp"
#include "support/expected_trace.hpp"
#include "support/fake_peer.hpp"
#include "support/link_cases.hpp"
#include "support/rand_draws.hpp"
#include "support/stdout_capture.hpp"

namespace {

std::string delayed_line(int ms) {
  return "[BREL-CORE] Paquet retarde de " + std::to_string(ms) +
         " ms (lien scripte)";
}

// ---------------------------------------------------------------------------
// Grammar
// ---------------------------------------------------------------------------

struct GoodScript {
  const char* name;
  const char* text;
  const char* reads_as;
};

const GoodScript kGood[] = {
    {"LossAndSeed", "loss 40; seed 7", "loss=40 seed=7"},
    {"NoBlankAfterTheSemicolon", "loss 40;seed 7", "loss=40 seed=7"},
    {"BlanksAndTabsAnywhere", " \tloss   40 ;  seed\t7  ", "loss=40 seed=7"},
    {"LossZero", "loss 0", "loss=0 -"},
    {"HighestLossAndSeed", "loss 100; seed 4294967295",
     "loss=100 seed=4294967295"},
    {"EmptyRule", ";", "- -"},
    {"SeedZeroAndTrailingSemicolon", "seed 0;", "- seed=0"},
    {"DropOneDatagram", "drop data#1", "- - | drop data 1-1"},
    {"DupNumberAndRange", "dup ack#2,4-6", "- - | dup ack 2-2,4-6"},
    {"DropRangeAndNumber", "drop syn#1-3,5", "- - | drop syn 1-3,5-5"},
    {"DropAndDelayAmongBlanks", " drop data#2 ; delay ack#1-2 5 ",
     "- - | drop data 2-2 | delay ack 1-2 5"},
    {"CorruptAnyAndData", "corrupt any#1; corrupt data#2",
     "- - | corrupt any 1-1 | corrupt data 2-2"},
    {"RangeOfOne", "drop data#3-3", "- - | drop data 3-3"},
    {"DelaySynAckAndCorrupt", "delay synack#3 250; corrupt any#1",
     "- - | delay synack 3-3 250 | "
     "corrupt any 1-1"},
    {"DelayZeroAndHighestNumber", "delay data#1 0; drop data#4294967295",
     "- - | delay data 1-1 0 | drop data 4294967295-4294967295"},
    {"LongestDelay", "delay ack#1 600000", "- - | delay ack 1-1 600000"},
};

void PrintTo(const GoodScript& c, std::ostream* os) { *os << c.text; }

class LinkGrammarGood : public ::testing::TestWithParam<GoodScript> {};

TEST_P(LinkGrammarGood, ReadsAs) {
  LinkScript script;
  std::string error;
  ASSERT_TRUE(parse_link_script(GetParam().text, &script, &error)) << error;
  EXPECT_EQ(describe(script), GetParam().reads_as);
}

INSTANTIATE_TEST_SUITE_P(Link, LinkGrammarGood, ::testing::ValuesIn(kGood),
                         [](const auto& info) { return info.param.name; });

struct BadScript {
  const char* name;
  const char* text;
  const char* message;
};

const BadScript kBad[] = {
    {"KindMisspelt", "drop dta#1",
     "at 6: expected a kind (data, ack, syn, synack, any), found 'dta'"},
    {"RuleMisspelt", "lose 40",
     "at 1: expected a rule (loss, seed, drop, dup, corrupt, delay), found "
     "'lose'"},
    {"RuleInCapitals", "DROP data#1",
     "at 1: expected a rule (loss, seed, drop, dup, corrupt, delay), found "
     "'DROP'"},
    {"LossAbove100", "loss 101",
     "at 6: expected a loss rate (0-100), found '101'"},
    {"LossWithoutRate", "loss", "at 5: expected a loss rate (0-100), found ''"},
    {"NoSemicolonBetweenRules", "loss 40 seed 7",
     "at 9: expected ';' or the end of the script, found 'seed'"},
    {"NegativeSeed", "seed -1",
     "at 6: expected a seed (0-4294967295), found '-'"},
    {"SeedAbove32Bits", "seed 4294967296",
     "at 6: expected a seed (0-4294967295), found "
     "'4294967296'"},
    {"NoHash", "drop data1", "at 10: expected '#', found '1'"},
    {"DatagramZero", "drop data#0",
     "at 11: expected a datagram number (from 1), found '0'"},
    {"ListEndsWithComma", "drop data#1,",
     "at 13: expected a datagram number (from 1), found ''"},
    {"RangeBackwards", "drop data#3-2",
     "at 13: expected the end of the range (from 3), found '2'"},
    {"DatagramNumberTooLong", "drop data#99999999999999999999",
     "at 11: expected a datagram number (from 1), found "
     "'99999999999999999999'"},
    {"StrayCharacterAfterRule", "drop data#1 @",
     "at 13: expected ';' or the end of the script, found '@'"},
    {"DelayWithoutMs", "delay ack#1",
     "at 12: expected a delay in ms (0-600000), found ''"},
    {"DelayAboveLongest", "delay ack#1 600001",
     "at 13: expected a delay in ms (0-600000), found '600001'"},
    {"ControlCharacterShownEscaped", "loss\x1b[2J",
     "at 5: expected a loss rate (0-100), found '\\x1b'"},
    // loss and seed set the generator once.
    {"SecondLossRule", "loss 10; loss 30",
     "at 10: expected no second loss rule (one at 1), found 'loss'"},
    {"SecondSeedRule", "seed 1; loss 5; seed 2",
     "at 17: expected no second seed rule (one at 1), found 'seed'"},
    // KIND#N is one word: a blank inside it is refused where it stands.
    {"BlankBeforeDash", "delay data#1 -3 100",
     "at 13: expected no blank inside KIND#N, found ' '"},
    {"BlanksAroundHash", "drop syn # 1 - 3 , 5",
     "at 9: expected no blank inside KIND#N, found ' '"},
    {"TabAfterHash", "drop data#\t1",
     "at 11: expected no blank inside KIND#N, found '\\x09'"},
    {"BlankBeforeComma", "drop data#1 ,2",
     "at 12: expected no blank inside KIND#N, found ' '"},
    {"BlankAfterComma", "drop data#1, 2",
     "at 13: expected no blank inside KIND#N, found ' '"},
    {"BlankAfterDash", "drop data#1- 3",
     "at 13: expected no blank inside KIND#N, found ' '"},
    {"SemicolonInsteadOfHash", "drop data ;", "at 11: expected '#', found ';'"},
    // Acknowledgements and the handshake's datagrams have no payload.
    {"CorruptAck", "corrupt ack#1",
     "at 9: expected a kind with a payload to corrupt (data, any), found "
     "'ack'"},
    {"CorruptSyn", "corrupt syn#1",
     "at 9: expected a kind with a payload to corrupt (data, any), found "
     "'syn'"},
    {"CorruptSynAck", "corrupt synack#1",
     "at 9: expected a kind with a payload to corrupt (data, any), found "
     "'synack'"},
};

void PrintTo(const BadScript& c, std::ostream* os) { *os << c.text; }

class LinkGrammarBad : public ::testing::TestWithParam<BadScript> {};

TEST_P(LinkGrammarBad, ReportsWhereAndWhat) {
  LinkScript script;
  std::string error;
  EXPECT_FALSE(parse_link_script(GetParam().text, &script, &error));
  EXPECT_EQ(error, GetParam().message);
}

// Read from the environment at start-up: exit 1, one line on standard error,
// and the datagram the process would send next never reaches the peer.
TEST_P(LinkGrammarBad, StopsTheProgramBeforeItSends) {
  FakePeer peer = FakePeer::server();
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        setenv("BREL_LINK", GetParam().text, 1);
        initialize_components(CLIENT);
        char a[] = "a";
        IP_send({{1, 1234, 0, 0, 0, 0, 0}, {a, 1}}, {});
        _exit(0);
      },
      ::testing::ExitedWithCode(1),
      ::testing::Eq(std::string("BREL_LINK: ") + GetParam().message + "\n"));
  peer.expect_nothing(std::chrono::milliseconds(100));
}

INSTANTIATE_TEST_SUITE_P(Link, LinkGrammarBad, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Actions, by kind and count
// ---------------------------------------------------------------------------

struct ActionCase {
  const char* name;
  const char* script;
  std::vector<Datagram> sent;
  std::vector<Datagram> arrived;
  Lines lines;
};

const ActionCase kActions[] = {
    {"DropCountsTheRetransmission",
     "drop data#2",
     {D(0, "m1"), D(0, "m1"), D(1, "m2")},
     {D(0, "m1"), D(1, "m2")},
     {kDrop}},
    {"AnyCountsEveryKindWithListAndRange",
     "drop any#2,4-5",
     {D(0, "m1"), A(0), S(), SA(), D(1, "m2"), A(1)},
     {D(0, "m1"), S(), A(1)},
     {kDrop, kDrop, kDrop}},
    {"EachKindCountsApart",
     "drop syn#2; drop synack#1; drop ack#3",
     {S(), SA(), A(0), S(), SA(), A(1), A(0)},
     {S(), A(0), SA(), A(1)},
     {kDrop, kDrop, kDrop}},
    {"DupSendsTwiceAndItsCopyIsNotCounted",
     "dup data#1; drop data#2",
     {D(0, "a"), D(1, "b"), D(0, "c")},
     {D(0, "a"), D(0, "a"), D(0, "c")},
     {kDup, kDrop}},
    {"CorruptFlipsTheLowestBitOfTheFirstPayloadByte",
     "corrupt data#2",
     {D(0, "message 1"), D(1, "message 2")},
     {D(0, "message 1"), D(1, "lessage 2")},
     {kCorrupt}},
    {"CorruptLeavesADatagramWithoutPayload",
     "corrupt any#1",
     {A(0)},
     {A(0)},
     {}},
    {"EachDupAddsACopy",
     "dup data#1; dup any#1",
     {D(0, "a"), D(1, "b")},
     {D(0, "a"), D(0, "a"), D(0, "a"), D(1, "b")},
     {kDup, kDup}},
    {"ARuleNamesADatagramOnce",
     "dup data#1,1-2",
     {D(0, "a")},
     {D(0, "a"), D(0, "a")},
     {kDup}},
    {"CorruptRulesCorruptOnce",
     "corrupt data#1; corrupt any#1",
     {D(0, "a")},
     {D(0, "`")},
     {kCorrupt}},
    {"DelaysAddUpToTheLongestAllowed",
     "delay data#1 600000; delay any#1 1",
     {D(0, "a"), D(1, "b")},
     {D(1, "b")},
     {delayed_line(600000)}},
    {"DropWinsOverTheOtherRules",
     "dup data#1; corrupt data#1; drop data#1",
     {D(0, "a"), D(1, "b")},
     {D(1, "b")},
     {kDrop}},
    {"CorruptedThenBothCopiesSent",
     "corrupt data#1; dup data#1",
     {D(0, "a")},
     {D(0, "`"), D(0, "`")},
     {kCorrupt, kDup}},
    {"NoLossRuleDropsNothing",
     "seed 1",
     std::vector<Datagram>(30, D(0, "x")),
     std::vector<Datagram>(30, D(0, "x")),
     {}},
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.script; }

class LinkActions : public ::testing::TestWithParam<ActionCase> {};

TEST_P(LinkActions, PeerGetsExactlyWhatTheScriptSays) {
  const ActionCase& c = GetParam();
  FakePeer peer = FakePeer::server();
  setenv("BREL_LINK", c.script, 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  StdoutCapture out;
  for (const Datagram& d : c.sent) {
    EXPECT_EQ(send(d), static_cast<int>(d.payload.size()));
  }
  out.stop();
  for (const Datagram& d : c.arrived) {
    peer.expect(bytes_of(d), std::chrono::seconds(1));
  }
  peer.expect_nothing(std::chrono::milliseconds(50));
  EXPECT_EQ(out.lines(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Link, LinkActions, ::testing::ValuesIn(kActions),
                         [](const auto& info) { return info.param.name; });

// The link corrupts its own copy: the sender's bytes, which a stop-and-wait
// sender sends again as they are and a window sender's first send leaves
// from, stay as they were, delayed or not.
TEST(LinkActionsOnCopies, CorruptChangesNotTheSendersBytes) {
  FakePeer peer = FakePeer::server();
  setenv("BREL_LINK", "corrupt data#1; corrupt data#2; delay data#2 1", 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  char bytes[] = "abc";
  const brel_pdu pdu{{13488, 13487, 0, 0, 0, 0, 0}, {bytes, 3}};
  StdoutCapture out;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IP_send(pdu, {}), 3);
  EXPECT_EQ(std::string(bytes), "abc");
  peer.expect(bytes_of(D(0, "`bc")), std::chrono::seconds(1));
  peer.expect(bytes_of(D(0, "abc")), std::chrono::seconds(1));
  clock_sleep_us(5000);  // the delayed copy leaves in the pause
  out.stop();
  peer.expect(bytes_of(D(0, "`bc")), std::chrono::seconds(1));
  EXPECT_EQ(std::string(bytes), "abc");
}

// ---------------------------------------------------------------------------
// The generator under a script
// ---------------------------------------------------------------------------

// Seeded, the generator draws once for every datagram, before the rules: a
// scripted drop does not shift which others the generator drops.
TEST(Link, SeededLossDrawsOncePerDatagramBeforeTheRules) {
  constexpr int kSends = 30;
  const std::vector<int> draws = draws_after(7, kSends + 1);
  ASSERT_EQ(draws.size(), static_cast<size_t>(kSends + 1));
  FakePeer peer = FakePeer::server();
  setenv("BREL_LINK", "seed 7; loss 50; drop data#3", 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  StdoutCapture out;
  for (uint32_t i = 0; i < kSends; ++i) send(D(i, "x"));
  out.stop();
  EXPECT_EQ(rand(), draws[kSends]);
  Lines expected;
  for (uint32_t i = 0; i < kSends; ++i) {
    if (loss_drops(draws[i], 50) || i == 2) {
      expected.push_back(kDrop);
    } else {
      peer.expect(bytes_of(D(i, "x")), std::chrono::seconds(1));
    }
  }
  peer.expect_nothing(std::chrono::milliseconds(50));
  EXPECT_EQ(out.lines(), expected);
}

// Without a loss rule the generator is not drawn at all, whatever the
// build's rate.
TEST(Link, ScriptWithoutLossLeavesTheGeneratorAlone) {
  const std::vector<int> draws = draws_after(1, 1);
  ASSERT_EQ(draws.size(), 1u);
  FakePeer peer = FakePeer::server();
  loss_rate = 100;
  setenv("BREL_LINK", "drop ack#5", 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  EXPECT_EQ(loss_rate, 0);
  send(D(0, "x"));
  peer.expect(bytes_of(D(0, "x")), std::chrono::seconds(1));
  EXPECT_EQ(rand(), draws[0]);
}

// An empty BREL_LINK is no script: the build's rate, one draw per datagram.
TEST(Link, EmptyScriptIsTheShippedLink) {
  const std::vector<int> draws = draws_after(1, 2);
  ASSERT_EQ(draws.size(), 2u);
  FakePeer peer = FakePeer::server();
  setenv("BREL_LINK", "", 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  set_loss_rate(100);
  StdoutCapture out;
  send(D(0, "x"));
  out.stop();
  EXPECT_EQ(out.lines(), Lines{kDrop});
  EXPECT_EQ(rand(), draws[1]);
  peer.expect_nothing(std::chrono::milliseconds(50));
}

// ---------------------------------------------------------------------------
// Delay
// ---------------------------------------------------------------------------

// The delayed datagram is overtaken by the next one and handed to the socket
// by the thread that waits: in the receive, then in the pause.
TEST(LinkDelay, LaterDatagramOvertakesWhileTheReceiveWaits) {
  FakePeer peer = FakePeer::server();
  setenv("BREL_LINK", "delay data#1 100", 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  StdoutCapture out;
  EXPECT_EQ(send(D(0, "first")), 5);
  EXPECT_EQ(send(D(1, "second")), 6);
  peer.expect(bytes_of(D(1, "second")), std::chrono::seconds(1));
  char area[64];
  brel_pdu pdu{{}, {area, sizeof area}};
  EXPECT_EQ(IP_recv(&pdu, nullptr, 1000), -1);  // nothing comes back
  out.stop();
  peer.expect(bytes_of(D(0, "first")), std::chrono::seconds(1));
  EXPECT_EQ(out.lines(),
            (Lines{delayed_line(100), kDelayedSent, "debug : 169"}));
}

TEST(LinkDelay, QueueKeepsDueOrderAndSendsInThePause) {
  FakePeer peer = FakePeer::server();
  setenv("BREL_LINK", "delay data#1 300; delay data#2 100; dup data#2", 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  StdoutCapture out;
  send(D(0, "a"));
  send(D(1, "b"));
  send(D(0, "c"));
  clock_sleep_us(600000);
  out.stop();
  for (const Datagram& d : {D(0, "c"), D(1, "b"), D(1, "b"), D(0, "a")}) {
    peer.expect(bytes_of(d), std::chrono::milliseconds(100));
  }
  peer.expect_nothing(std::chrono::milliseconds(50));
  EXPECT_EQ(out.lines(), (Lines{delayed_line(300), kDup, delayed_line(100),
                                kDelayedSent, kDelayedSent, kDelayedSent}));
}

// The delays of the rules naming one datagram add up: held 150 ms, it is
// overtaken by one held 120 ms and sent after it.
TEST(LinkDelay, DelaysOfSeveralRulesAddUp) {
  FakePeer peer = FakePeer::server();
  setenv("BREL_LINK", "delay data#1 100; delay any#1 50; delay data#2 120", 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  StdoutCapture out;
  send(D(0, "a"));
  send(D(1, "b"));
  clock_sleep_us(400000);
  out.stop();
  peer.expect(bytes_of(D(1, "b")), std::chrono::milliseconds(100));
  peer.expect(bytes_of(D(0, "a")), std::chrono::milliseconds(100));
  peer.expect_nothing(std::chrono::milliseconds(50));
  EXPECT_EQ(out.lines(), (Lines{delayed_line(150), delayed_line(120),
                                kDelayedSent, kDelayedSent}));
}

// The queue holds link_delay_queue datagrams at most: a copy beyond it is
// lost with a line saying so, and room made by a send is taken again.
TEST(LinkDelay, FullQueueLosesTheCopyBeyondItsBound) {
  FakePeer peer = FakePeer::server();
  link_delay_queue = 2;
  setenv("BREL_LINK", "delay data#1-4 100; dup data#3", 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  StdoutCapture out;
  send(D(0, "a"));
  send(D(1, "b"));
  send(D(2, "c"));
  clock_sleep_us(200000);
  send(D(3, "d"));
  clock_sleep_us(200000);
  out.stop();
  for (const Datagram& d : {D(0, "a"), D(1, "b"), D(3, "d")}) {
    peer.expect(bytes_of(d), std::chrono::milliseconds(100));
  }
  peer.expect_nothing(std::chrono::milliseconds(50));
  const std::string full =
      "[BREL-CORE] File des retards pleine (2), paquet perdu (lien scripte)";
  EXPECT_EQ(out.lines(),
            (Lines{delayed_line(100), delayed_line(100), kDup,
                   delayed_line(100), full, full, kDelayedSent, kDelayedSent,
                   delayed_line(100), kDelayedSent}));
}

// A server's reception thread waits with no time-out: it still hands over a
// datagram delayed by another thread.
TEST(LinkDelay, ServerReceptionThreadSendsItWhileWaitingWithoutEnd) {
  FakePeer peer = FakePeer::client();
  setenv("BREL_LINK", "delay ack#1 100", 1);
  ASSERT_EQ(initialize_components(SERVER), 1);
  StdoutCapture out;
  brel_pdu ack{{13487, 13488, BREL_NO_NUMBER, 0, 0, 1, 0}, {nullptr, 0}};
  IP_send(ack, {});
  ack.header.ack_num = 1;
  IP_send(ack, {});
  peer.expect(pdu_bytes(13487, 13488, BREL_NO_NUMBER, 1, 0, 1),
              std::chrono::seconds(1));
  peer.expect(pdu_bytes(13487, 13488, BREL_NO_NUMBER, 0, 0, 1),
              std::chrono::seconds(2));
  out.stop();
  EXPECT_TRUE(has_subsequence(out.lines(), {delayed_line(100), kDelayedSent}));
}

// A thread still going through the delay queue while the main thread exits,
// as a server's reception thread may be: exit must leave the queue (and the
// script) to it. A queue destroyed by exit is touched after its release,
// which both sanitizers report and which may crash a plain build.
TEST(LinkDelay, ExitLeavesTheQueueToAThreadStillUsingIt) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        setenv("BREL_LINK", "delay data#1-4294967295 0", 1);
        if (initialize_components(CLIENT) != 1) _exit(2);
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
        std::promise<void> running;
        std::thread([&running] {
          send(D(0, "x"));
          link_send_due();
          running.set_value();
          for (;;) {
            send(D(0, "x"));
            link_send_due();
          }
        }).detach();
        running.get_future().wait();
        exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Eq(""));
}

// A script set in process is the link's as BREL_LINK's would be, and
// BREL_LINK is no longer read: a test names the datagram it loses.
TEST(Link, ScriptSetInProcessTakesThePlaceOfTheVariable) {
  FakePeer peer = FakePeer::server();
  setenv("BREL_LINK", "drop data#1", 1);
  std::string error;
  ASSERT_TRUE(link_script("drop data#2", &error)) << error;
  ASSERT_EQ(initialize_components(CLIENT), 1);
  StdoutCapture out;
  send(D(0, "m1"));
  send(D(1, "m2"));
  send(D(0, "m3"));
  peer.expect(bytes_of(D(0, "m1")), std::chrono::seconds(1));
  peer.expect(bytes_of(D(0, "m3")), std::chrono::seconds(1));
  out.stop();
  EXPECT_EQ(out.lines(), Lines{kDrop});
  peer.expect_nothing(std::chrono::milliseconds(50));
}

// A text the grammar refuses changes nothing: the shipped link still sends.
TEST(Link, ScriptSetInProcessRefusesWhatItCannotRead) {
  FakePeer peer = FakePeer::server();
  unsetenv("BREL_LINK");
  std::string error;
  EXPECT_FALSE(link_script("drop data#0", &error));
  EXPECT_EQ(error, "at 11: expected a datagram number (from 1), found '0'");
  ASSERT_EQ(initialize_components(CLIENT), 1);
  set_loss_rate(0);
  send(D(0, "m1"));
  peer.expect(bytes_of(D(0, "m1")), std::chrono::seconds(1));
}

// ---------------------------------------------------------------------------
// Two sending threads
// ---------------------------------------------------------------------------

// Counters and queue shared by two threads: exactly the scripted datagrams
// dropped, every delayed one handed over once.
TEST(Link, TwoSendingThreadsShareTheCountersAndTheQueue) {
  constexpr int kEach = 100;
  FakePeer peer = FakePeer::server();
  setenv("BREL_LINK", "drop data#51-100; delay data#101-150 0", 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  StdoutCapture out;
  auto sender = [](uint32_t first) {
    for (uint32_t i = 0; i < kEach; ++i) send(D(first + i, "x"));
    clock_sleep_us(20000);
  };
  std::thread one(sender, 0);
  std::thread two(sender, 1000);
  std::set<uint32_t> seqs;
  int datagrams = 0;
  while (auto d = peer.receive(std::chrono::milliseconds(500))) {
    ASSERT_EQ(d->size(), 16u);
    uint32_t seq = 0;
    memcpy(&seq, d->data() + 4, sizeof seq);
    seqs.insert(seq);
    ++datagrams;
  }
  one.join();
  two.join();
  out.stop();
  EXPECT_EQ(datagrams, 150);
  EXPECT_EQ(seqs.size(), 150u);
  const Lines lines = out.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kDrop), 50);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kDelayedSent), 50);
}

}  // namespace
