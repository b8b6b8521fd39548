// The socket table: brel_socket numbering and failures, the small table
// operations, error, and the passive open's bind and accept at level 2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/brel_core.hpp"
#include "api/brel_core_internal.hpp"
#include "brel_internal.hpp"
#include "support/expected_trace.hpp"
#include "support/fake_peer.hpp"
#include "support/socket_preset.hpp"
#include "support/stdout_capture.hpp"

namespace {

// Builds the call-trace line that the functions under test print first, at debug 0 as well as at
// debug 1; name must be spelled exactly as the function is.
std::string trace(const char* name) {
  return std::string("[BREL] Appel de la fonction: ") + name;
}

// The expected numbers start at 0, so the test needs a table from which nothing has been handed
// out. Closing socket 1 frees nothing for reuse: the next call gives 3, the old count, and the
// count goes to 4.
TEST(SocketTable, NumbersInOrderAndNeverReusesAClosedNumber) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(brel_socket(CLIENT), i);
  make_established(1, 1234, 1234);
  ASSERT_EQ(brel_close(1), 0);
  EXPECT_EQ(brel_socket(CLIENT), 3);
  EXPECT_EQ(socket_desc.load(), 4);
  EXPECT_EQ(valid_socket(1), 0);
}

TEST(SocketTable, FailedCoreStartKeepsTheNumberTaken) {
  {
    // The core's client port is held, so it cannot start.
    FakePeer holder = FakePeer::client();
    // The holder lives only to the end of this block; its port must be free again for the second
    // brel_socket below to start the core.
    EXPECT_EQ(brel_socket(CLIENT), -1);
  }
  // The failed call has used up number 0: the count is 1 although entry 0 is still IDLE with
  // descriptor 0, and the next call therefore gives 1.
  EXPECT_EQ(socket_desc.load(), 1);
  EXPECT_EQ(sock_fd(0), 0);
  EXPECT_EQ(sock_state(0), IDLE);
  // A failed start leaves initialized at -1, so the next brel_socket tries the start again, and
  // success sets it to 1.
  EXPECT_EQ(initialized, -1);
  EXPECT_EQ(brel_socket(CLIENT), 1);
  EXPECT_EQ(initialized, 1);
}

TEST(SocketTable, FullTableRefusesWithoutTouchingIt) {
  debug = 0;
  {
    StdoutCapture quiet;
    for (int i = 0; i < BREL_MAX_SOCKETS; ++i) {
      ASSERT_EQ(brel_socket(CLIENT), i);
    }
  }
  // A byte copy of the whole table, compared with memcmp after the refused calls, catches a change
  // to any field of any entry.
  auto before = std::make_unique<enhanced_socket[]>(BREL_MAX_SOCKETS);
  memcpy(before.get(), tab_sockets, sizeof tab_sockets);
  // The refused call prints its call-trace line and no socket block, whichever the debug level.
  for (int d : {1, 0}) {
    debug = static_cast<int8_t>(d);
    StdoutCapture capture;
    EXPECT_EQ(brel_socket(CLIENT), -1);
    EXPECT_EQ(capture.lines(), Lines{trace("brel_socket")});
  }
  EXPECT_EQ(socket_desc.load(), BREL_MAX_SOCKETS);
  EXPECT_EQ(memcmp(before.get(), tab_sockets, sizeof tab_sockets), 0);
}

TEST(SocketTable, FullTableDoesNotStartTheCore) {
  // Moving the counter alone makes the table count as full without a single brel_socket call, so
  // the core has had no occasion to start.
  socket_desc.store(BREL_MAX_SOCKETS);
  EXPECT_EQ(brel_socket(SERVER), -1);
  // Still -1: the check for a free entry must come before the start of the core.
  EXPECT_EQ(initialized, -1);
  EXPECT_EQ(socket_desc.load(), BREL_MAX_SOCKETS);
}

TEST(SocketTable, TracesAFreshEntry) {
  for (int d : {1, 0}) {
    debug = static_cast<int8_t>(d);
    // Read from the counter because each pass takes an entry: the second pass expects one number
    // more than the first.
    int next = socket_desc.load();
    StdoutCapture capture;
    ASSERT_EQ(brel_socket(CLIENT), next);
    Lines expected = {trace("brel_socket")};
    if (d) {
      expected =
          join({expected, socket_block("état du socket",
                                       {next, "IDLE", "", 0, "", 0, 0, 0})});
    }
    EXPECT_EQ(capture.lines(), expected);
  }
}

// valid_socket and bound_socket over every state a handed-out socket can be
// in, and over numbers that name no socket.
TEST(SocketTable, ValidAndBoundByState) {
  struct Case {
    protocol_state state;
    int valid;
    int bound;
  };
  // The position of a row is also its socket number, so socket 0 is preset to IDLE, socket 1 to
  // CLOSED, and so on. IDLE and CLOSING are the two states that are valid yet not bound.
  const Case cases[] = {
      {IDLE, 1, 0},         {CLOSED, 0, 0},      {SYN_SENT, 1, 1},
      {SYN_RECEIVED, 1, 1}, {ESTABLISHED, 1, 1}, {CLOSING, 1, 0},
      {ACCEPTING, 1, 1},    {WAITING, 1, 1},
  };
  constexpr int kCount = sizeof cases / sizeof cases[0];
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(brel_socket(CLIENT), i);
  // A preset CLOSED entry is also marked closed (fd -1).
  for (int i = 0; i < kCount; ++i) preset_socket(i, cases[i].state, 1234, 0);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(valid_socket(i), cases[i].valid) << "state " << cases[i].state;
    EXPECT_EQ(bound_socket(i), cases[i].bound) << "state " << cases[i].state;
  }
  // With 8 cases, sockets 0 to 7 are handed out: 8, 9 and 1023 lie inside the table but were never
  // given, while 1024 and the negative numbers lie outside it.
  for (int s : {-1, kCount, kCount + 1, 1023, 1024, -1000}) {
    EXPECT_EQ(valid_socket(s), 0) << "socket " << s;
    EXPECT_EQ(bound_socket(s), 0) << "socket " << s;
  }
}

// The same text twice, at two addresses: the bytes are compared, not the
// pointers.
const char kHostA[] = "localhost";
// An array of its own, not a pointer to a literal: equal literals may share one address, two named
// arrays cannot.
const char kHostB[] = "localhost";

TEST(SocketTable, SameAddr) {
  struct Case {
    const char* name;
    brel_sock_addr a;
    brel_sock_addr b;
    int expected;
  };
  // The size decides how many bytes count: "abcX" and "abcY" are equal at size 3. Two null texts
  // of size 0 are equal as long as their ports are.
  const Case cases[] = {
      {"Equal",
       {"localhost", BREL_LOCALHOST_SIZE, 1234},
       {"localhost", BREL_LOCALHOST_SIZE, 1234},
       1},
      {"EqualTextsAtOtherPlaces", {kHostA, 10, 1}, {kHostB, 10, 1}, 1},
      {"PortsDiffer",
       {"localhost", BREL_LOCALHOST_SIZE, 1234},
       {"localhost", BREL_LOCALHOST_SIZE, 1235},
       0},
      {"SizesDiffer",
       {"localhost", BREL_LOCALHOST_SIZE, 1234},
       {"localhost", 9, 1234},
       0},
      {"TextsDiffer",
       {"localhost", BREL_LOCALHOST_SIZE, 1234},
       {"127.0.0.1", 10, 1234},
       0},
      {"LastByteDiffers", {"abc", 3, 1}, {"abd", 3, 1}, 0},
      {"OnlyTheSizeCounts", {"abcX", 3, 1}, {"abcY", 3, 1}, 1},
      {"TwoEmpty", {nullptr, 0, 80}, {nullptr, 0, 80}, 1},
      {"TwoEmptyPortsDiffer", {nullptr, 0, 80}, {nullptr, 0, 81}, 0},
  };
  for (const Case& c : cases) {
    brel_sock_addr a = c.a;
    brel_sock_addr b = c.b;
    EXPECT_EQ(same_addr(&a, &b), c.expected) << c.name;
    EXPECT_EQ(same_addr(&b, &a), c.expected) << c.name << " swapped";
    // Neither record is changed.
    EXPECT_EQ(memcmp(&a, &c.a, sizeof a), 0) << c.name;
    EXPECT_EQ(memcmp(&b, &c.b, sizeof b), 0) << c.name;
  }
}

TEST(SocketTable, SetBrelPduWithoutDataTravelsAsBareHeader) {
  brel_pdu pdu;
  // The filler makes a header field that set_brel_pdu fails to write show up as A5 in the bytes
  // compared below.
  memset(&pdu, 0xA5, sizeof pdu);
  set_brel_pdu(&pdu, 1234, 2, BREL_NO_NUMBER, 1, 0, 1, 0, nullptr, 0);
  // Numbers travel low byte first: port 1234 is 0x04D2, hence D2 04. Two ports of 2 bytes, two
  // numbers of 4 and three flags of 1 make 15 bytes, with nothing after them.
  const Bytes header = {0xD2, 0x04, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                        0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(pdu_bytes(pdu), header);
}

// The flush before dup2 sends text already buffered to the old output; otherwise it could end up
// in the stream that is matched. The pattern is anchored at both ends, so the message line must be
// all that is printed.
TEST(SocketTableDeathTest, ErrorPrintsMessageAndLineThenExitsOne) {
  // error writes to standard output; the child sends that to the stream the
  // death test reads.
  EXPECT_EXIT(
      {
        fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        error("erreur unlock mutex", 135);
      },
      testing::ExitedWithCode(1), "^erreur unlock mutex at line 135\n$");
}

// One step of a passive open script.
struct Step {
  const char* what;
  int (*call)(int socket);
  int socket;
  int expected;
  Lines with_debug;  // debug 0 prints the call-trace line only
};

// The final checks compare ip_addr as a pointer, so the table must hold this very pointer and not
// a copy of the text.
brel_sock_addr g_addr{"localhost", BREL_LOCALHOST_SIZE, 1234};
brel_sock_addr g_other{"127.0.0.1", 10, 4321};
// Recognisable values that brel_accept must leave alone at these levels, where no peer address is
// learned.
brel_sock_addr g_accept_record{"untouched", 42, 7};

// These wrappers give bind and accept the one signature that Step::call takes.
int bind_first(int s) { return brel_bind(s, g_addr); }
int bind_other(int s) { return brel_bind(s, g_other); }
int accept_it(int s) { return brel_accept(s, &g_accept_record); }

const char* const kAccepting =
    "état du socket en attendant l'établissement de connection";
const char* const kAccepted = "État du socket aprés la connection :";

// (level, debug): levels 2 and 3 both open without a handshake.
class PassiveOpen : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(PassiveOpen, BindAndAcceptWithoutHandshake) {
  version = static_cast<int8_t>(GetParam().first);
  debug = static_cast<int8_t>(GetParam().second);
  // Socket 0 is bound and then accepted, socket 1 is accepted without a bind, and 2 stays the
  // first number not handed out.
  ASSERT_EQ(brel_socket(CLIENT), 0);
  ASSERT_EQ(brel_socket(CLIENT), 1);
  // Accept sets both sequence bits to 0 whatever they held.
  preset_bits(0, 1, 1);
  const brel_sock_addr record_before = g_accept_record;

  // The steps depend on their order, each starting from the state the last one left. The bits of
  // socket 0 show it: 1, 1 after the bind and still while ACCEPTING, then 0, 0 once ESTABLISHED.
  const Step steps[] = {
      {"bind", bind_first, 0, 0,
       join(
           {{trace("brel_bind")},
            socket_block("", {0, "WAITING", "localhost", 1234, "", 0, 1, 1})})},
      {"second bind", bind_other, 0, -1, {trace("brel_bind")}},
      {"accept", accept_it, 0, 0,
       join({{trace("brel_accept")},
             socket_block(kAccepting,
                          {0, "ACCEPTING", "localhost", 1234, "", 0, 1, 1}),
             socket_block(kAccepted, {0, "ESTABLISHED", "localhost", 1234, "",
                                      0, 0, 0})})},
      {"bind after accept", bind_first, 0, -1, {trace("brel_bind")}},
      {"accept never bound", accept_it, 1, 0,
       join({{trace("brel_accept")},
             socket_block(kAccepting, {1, "ACCEPTING", "", 0, "", 0, 0, 0}),
             socket_block(kAccepted, {1, "ESTABLISHED", "", 0, "", 0, 0, 0})})},
      {"bind invalid", bind_first, 2, -1, {trace("brel_bind")}},
      {"bind negative", bind_first, -1, -1, {trace("brel_bind")}},
      {"accept invalid", accept_it, 2, -1, {trace("brel_accept")}},
  };
  for (const Step& step : steps) {
    StdoutCapture capture;
    EXPECT_EQ(step.call(step.socket), step.expected) << step.what;
    // The call-trace line is first in each list, so front() is all that remains at debug 0.
    Lines expected = debug ? step.with_debug : Lines{step.with_debug.front()};
    EXPECT_EQ(capture.lines(), expected) << step.what;
  }

  // The first address stays in place; the never-bound socket stays empty.
  EXPECT_EQ(tab_sockets[0].socket.addr.ip_addr, g_addr.ip_addr);
  // Port 1234 and not 4321: the refused second bind has written nothing.
  EXPECT_EQ(tab_sockets[0].socket.addr.port, 1234);
  EXPECT_EQ(sock_state(0), ESTABLISHED);
  EXPECT_EQ(tab_sockets[1].socket.addr.ip_addr, nullptr);
  EXPECT_EQ(tab_sockets[1].socket.addr.port, 0);
  EXPECT_EQ(sock_state(1), ESTABLISHED);
  EXPECT_EQ(memcmp(&g_accept_record, &record_before, sizeof record_before), 0);
  EXPECT_EQ(socket_desc.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Levels, PassiveOpen,
                         testing::Values(std::pair{2, 1}, std::pair{2, 0},
                                         std::pair{3, 1}),
                         [](const auto& info) {
                           // Gives names such as level2_debug1; GoogleTest accepts only letters,
                           // digits and underscores here, and each name must be unique.
                           return "level" + std::to_string(info.param.first) +
                                  "_debug" + std::to_string(info.param.second);
                         });

}  // namespace
