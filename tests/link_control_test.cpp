// The link's control channel: the grammar of a control message ("next KIND"
// targets beside the script's own, bad ones with the script parser's
// message at the user's own columns), and rules sent to a running link as
// the fake peer sees them: each one reaches the next datagram of its kind,
// a refused one is answered with its message and the channel goes on, and a
// channel that cannot be opened stops the process before anything is sent.
#include "api/link_control.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/brel_core_internal.hpp"
#include "api/clock.hpp"
#include "support/fake_peer.hpp"
#include "support/link_cases.hpp"
#include "support/stdout_capture.hpp"

namespace {

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Grammar
// ---------------------------------------------------------------------------

struct Case {
  const char* name;
  const char* text;
  const char* expected;  // what it reads as, or the parser's message
};

const Case kGood[] = {
    {"DropNextAck", "drop next ack", "- - | drop ack next"},
    {"DelayNextData", "delay next data 300", "- - | delay data next 300"},
    {"DupNextSynAck", "dup next synack", "- - | dup synack next"},
    {"CorruptNextData", "corrupt next data", "- - | corrupt data next"},
    {"TwoNextRules", "drop next syn; drop next any",
     "- - | drop syn next | drop any next"},
    {"LossAlone", "loss 30", "loss=30 -"},
    {"LossEndedByNewline", "loss 0\n", "loss=0 -"},
    {"SeedAndLoss", "seed 7; loss 20", "loss=20 seed=7"},
    {"BlanksAndTabsAnywhere", "  drop\tnext   ack  ", "- - | drop ack next"},
    {"NumberedAndNextRules", "drop data#3; dup next ack",
     "- - | drop data 3-3 | dup ack next"},
    {"DelayZeroAndTrailingSemicolon", "delay next ack 0;",
     "- - | delay ack next 0"},
};

const Case kBad[] = {
    {"KindMisspelt", "drop next foo",
     "at 11: expected a kind (data, ack, syn, synack, any), found 'foo'"},
    {"NoKind", "drop next",
     "at 10: expected a kind (data, ack, syn, synack, any), found ''"},
    {"HashInsteadOfKind", "drop next#1",
     "at 10: expected a kind (data, ack, syn, synack, any), found '#'"},
    {"ListAfterNext", "drop next ack,2",
     "at 14: expected ';' or the end of the script, found ','"},
    {"RangeAfterNext", "drop next data-3",
     "at 15: expected ';' or the end of the script, found '-'"},
    {"CorruptAck", "corrupt next ack",
     "at 14: expected a kind with a payload to corrupt (data, any), found "
     "'ack'"},
    {"DelayWithoutMs", "delay next data",
     "at 16: expected a delay in ms (0-600000), found ''"},
    {"DelayAboveLongest", "delay next data 600001",
     "at 17: expected a delay in ms (0-600000), found '600001'"},
    {"NumberAfterKind", "drop next ack 5",
     "at 15: expected ';' or the end of the script, found '5'"},
    {"RuleMisspelt", "lose next ack",
     "at 1: expected a rule (loss, seed, drop, dup, corrupt, delay), found "
     "'lose'"},
    {"NextWithoutRule", "next ack",
     "at 1: expected a rule (loss, seed, drop, dup, corrupt, delay), found "
     "'next'"},
    {"KindMisspeltAfterLoss", "loss 30; drop next dta",
     "at 20: expected a kind (data, ack, syn, synack, any), found 'dta'"},
    {"LossAbove100", "loss 130",
     "at 6: expected a loss rate (0-100), found '130'"},
    {"TwoNewlines", "drop next ack\n\n",
     "at 14: expected ';' or the end of the script, "
     "found '\\x0a'"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

class LinkControlGood : public ::testing::TestWithParam<Case> {};

TEST_P(LinkControlGood, ReadsAs) {
  LinkScript rules;
  std::string error;
  ASSERT_TRUE(parse_link_control(GetParam().text, &rules, &error)) << error;
  EXPECT_EQ(describe(rules), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(LinkControl, LinkControlGood,
                         ::testing::ValuesIn(kGood),
                         [](const auto& info) { return info.param.name; });

class LinkControlBad : public ::testing::TestWithParam<Case> {};

TEST_P(LinkControlBad, RefusedWithTheParsersMessage) {
  LinkScript rules;
  std::string error;
  EXPECT_FALSE(parse_link_control(GetParam().text, &rules, &error));
  EXPECT_EQ(error, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(LinkControl, LinkControlBad, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A running link
// ---------------------------------------------------------------------------

// The other end of the channel, as brel-lab holds it: a socket of its own
// name, so that the link can answer.
class Controller {
 public:
  Controller() {
    char dir_template[] = "/tmp/brel-control-XXXXXX";
    dir_ = mkdtemp(dir_template);
    link_path_ = dir_ + "/link";
    own_path_ = dir_ + "/lab";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un own = address(own_path_);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  }
  ~Controller() {
    close(fd_);
    unlink(own_path_.c_str());
    unlink(link_path_.c_str());
    rmdir(dir_.c_str());
  }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  const std::string& link_path() const { return link_path_; }

  // Sends one message and returns the link's answer ("" when none came).
  std::string send(const std::string& text) {
    sockaddr_un to = address(link_path_);
    EXPECT_EQ(sendto(fd_, text.data(), text.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "";
    char reply[8192];
    ssize_t n = recv(fd_, reply, sizeof reply, 0);
    return n < 0 ? "" : std::string(reply, n);
  }

 private:
  static sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  std::string dir_, link_path_, own_path_;
  int fd_ = -1;
};

// One step of a session: a message to the channel (answered "ok"), or a
// datagram handed to the link.
struct Step {
  const char* rule;  // nullptr: send the datagram
  Datagram datagram;
};
Step R(const char* rule) { return {rule, {}}; }
Step X(const Datagram& d) { return {nullptr, d}; }

struct SessionCase {
  const char* name;
  const char* script;  // BREL_LINK, nullptr for none
  std::vector<Step> steps;
  std::vector<Datagram> arrived;
  Lines lines;
};

const SessionCase kSessions[] = {
    // Counted from the datagrams already handed over: the next is DATA #2.
    {"DropNextReachesOnlyTheNextOfItsKind",
     nullptr,
     {X(D(0, "a")), R("drop next data"), X(A(0)), X(D(1, "b")), X(D(1, "b"))},
     {D(0, "a"), A(0), D(1, "b")},
     {kDrop}},
    {"DupAndCorruptNext",
     nullptr,
     {R("dup next ack; corrupt next data"), X(D(0, "message")), X(A(0)),
      X(A(1))},
     {D(0, "lessage"), A(0), A(0), A(1)},
     {kCorrupt, kDup}},
    // Twice the same: the next two; another action: the same datagram.
    {"SameRuleTwiceTakesTheNextTwo",
     nullptr,
     {R("drop next ack"), R("drop next ack"), R("dup next ack"), X(A(0)),
      X(A(1)), X(A(2)), R("drop next ack"), X(A(3)), X(A(4))},
     {A(2), A(4)},
     {kDrop, kDrop, kDrop}},
    {"LossSetThenCleared",
     nullptr,
     {R("loss 100"), X(D(0, "a")), X(S()), R("loss 0"), X(D(0, "b"))},
     {D(0, "b")},
     {kDrop, kDrop}},
    // The channel adds to the script of the environment, counting with it.
    {"AddsToTheEnvironmentsScript",
     "drop data#1",
     {X(D(0, "a")), R("drop next data"), X(D(0, "a")), X(D(0, "a"))},
     {D(0, "a")},
     {kDrop, kDrop}},
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class LinkControlSession : public ::testing::TestWithParam<SessionCase> {};

TEST_P(LinkControlSession, PeerGetsWhatTheRulesSay) {
  const SessionCase& c = GetParam();
  Controller control;
  FakePeer peer = FakePeer::server();
  if (c.script != nullptr) setenv("BREL_LINK", c.script, 1);
  setenv("BREL_LINK_CONTROL", control.link_path().c_str(), 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  StdoutCapture out;
  for (const Step& step : c.steps) {
    if (step.rule != nullptr) {
      EXPECT_EQ(control.send(step.rule), "ok") << step.rule;
    } else {
      send(step.datagram);
    }
  }
  out.stop();
  for (const Datagram& d : c.arrived) {
    peer.expect(bytes_of(d), std::chrono::seconds(1));
  }
  peer.expect_nothing(std::chrono::milliseconds(50));
  EXPECT_EQ(out.lines(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(LinkControl, LinkControlSession,
                         ::testing::ValuesIn(kSessions),
                         [](const auto& info) { return info.param.name; });

// A delay that comes by the channel is handed over by the waiting thread,
// though the environment's script had no delay rule.
TEST(LinkControlDelay, DelayNextIsSentByThePause) {
  Controller control;
  FakePeer peer = FakePeer::server();
  setenv("BREL_LINK_CONTROL", control.link_path().c_str(), 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  EXPECT_EQ(control.send("delay next data 100"), "ok");
  StdoutCapture out;
  send(D(0, "first"));
  send(D(1, "second"));
  peer.expect(bytes_of(D(1, "second")), std::chrono::seconds(1));
  clock_sleep_us(300000);
  out.stop();
  peer.expect(bytes_of(D(0, "first")), std::chrono::seconds(1));
  EXPECT_EQ(out.lines(),
            (Lines{"[BREL-CORE] Paquet retarde de 100 ms (lien scripte)",
                   kDelayedSent}));
}

// A refused message is answered with its message, changes nothing, and the
// next one is taken.
TEST(LinkControlRefusal, AnsweredAndTheChannelGoesOn) {
  Controller control;
  FakePeer peer = FakePeer::server();
  setenv("BREL_LINK_CONTROL", control.link_path().c_str(), 1);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  EXPECT_EQ(control.send("drop next dta"),
            "refused: at 11: expected a kind (data, ack, syn, synack, any), "
            "found 'dta'");
  EXPECT_EQ(control.send(std::string(5000, 'x')),
            "refused: longer than 4096 bytes");
  StdoutCapture out;
  send(D(0, "a"));
  EXPECT_EQ(control.send("drop next data"), "ok");
  send(D(1, "b"));
  out.stop();
  peer.expect(bytes_of(D(0, "a")), std::chrono::seconds(1));
  peer.expect_nothing(std::chrono::milliseconds(50));
  EXPECT_EQ(out.lines(), Lines{kDrop});
}

// Rules still coming through the channel, and datagrams still taking them,
// while the main thread exits: exit must leave the channel's queue to the
// threads that use it (both sanitizers report a queue destroyed by exit).
TEST(LinkControlExit, QueueOutlivesTheThreadsStillUsingIt) {
  Controller control;  // in this process, which removes its files
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        setenv("BREL_LINK_CONTROL", control.link_path().c_str(), 1);
        if (initialize_components(CLIENT) != 1) _exit(2);
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
        std::promise<void> running;
        std::thread([&control, &running] {
          control.send("drop next data");
          send(D(0, "x"));
          running.set_value();
          for (;;) {
            control.send("drop next data");
            send(D(0, "x"));
          }
        }).detach();
        running.get_future().wait();
        exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Eq(""));
}

// Without the variable no socket is made: the descriptor the process opens
// next is the one it would have had.
TEST(LinkControlUnset, OpensNothing) {
  unsetenv("BREL_LINK_CONTROL");
  unsetenv("BREL_LINK");
  int before = dup(0);
  close(before);
  ASSERT_EQ(initialize_components(CLIENT), 1);
  int probe = dup(0);
  close(probe);
  // The core's own socket only.
  EXPECT_EQ(probe, before + 1);
}

TEST(LinkControlStart, UnboundPathStopsTheProgramBeforeItSends) {
  FakePeer peer = FakePeer::server();
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        setenv("BREL_LINK_CONTROL", "/nonexistent-brel/link", 1);
        initialize_components(CLIENT);
        send(D(0, "a"));
        _exit(0);
      },
      ::testing::ExitedWithCode(1),
      ::testing::Eq(std::string("BREL_LINK_CONTROL: /nonexistent-brel/link: "
                                "No such file or directory\n")));
  peer.expect_nothing(std::chrono::milliseconds(100));
}

}  // namespace
