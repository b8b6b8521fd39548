// Delivery to the application (brel_recv) and brel_close.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "api/brel_core.hpp"
#include "api/link.hpp"
#include "brel_internal.hpp"
#include "support/socket_preset.hpp"
#include "support/stdout_capture.hpp"

namespace {

using Lines = std::vector<std::string>;

// Tests receive and close from the application's side. Payloads go straight into the process-wide
// queue, or through the dispatcher, and brel_recv takes them out again; whatever it leaves is read
// back with take(), so a lost or extra entry shows up as the wrong next payload. The close tests
// put a socket into a chosen state, call brel_close and compare the table entry with what it held
// before. Both groups also compare the captured trace lines.
const std::string kRecvTrace = "[BREL] Appel de la fonction: brel_recv";
const std::string kCloseTrace = "[BREL] Appel de la fonction :  brel_close";

void queue(const std::string& bytes) {
  // The cast is needed because brel_payload holds a non-const pointer; the put copies the bytes,
  // so the caller's string may go away afterwards.
  brel_payload p{const_cast<char*>(bytes.data()),
                 static_cast<int32_t>(bytes.size())};
  app_buffer_put(p);
}

// The next queued payload, taken straight from the queue.
std::string take() {
  // The get waits while the queue is empty, so a test that expects an entry which was wrongly
  // consumed hangs here instead of failing.
  char area[2048];
  int n = app_buffer_get({area, sizeof area});
  return std::string(area, n > 0 ? n : 0);
}

const std::string k20 = "twenty bytes payload";
// The literal's size counts its NUL: 21 means 20 characters, the length the WholePayload case
// expects back.
static_assert(sizeof "twenty bytes payload" == 21);

struct RecvCase {
  const char* name;
  std::vector<std::string> queued;
  int max;
  int expected;
  std::string copied;
  std::string next;  // what the queue gives afterwards
};

// The second entry shows that exactly one was consumed. In CutToCapacityRestLost, 8 of 20 bytes
// are copied and the other 12 are dropped, so the next get gives "after" and not the remainder.
const RecvCase kRecvCases[] = {
    {"WholePayload", {k20, "after"}, 1000, 20, k20, "after"},
    {"CutToCapacityRestLost", {k20, "after"}, 8, 8, "twenty b", "after"},
    {"EmptyPayload", {"", "after"}, 1000, 0, "", "after"},
    {"ZeroCapacityDiscardsTheEntry", {k20, "after"}, 0, 0, "", "after"},
    {"ExactCapacity", {"abcd", "after"}, 4, 4, "abcd", "after"},
    {"OldestFirst", {"first", "second"}, 1000, 5, "first", "second"},
};

// Test names and failure messages show the case's name only.
void PrintTo(const RecvCase& c, std::ostream* os) { *os << c.name; }

class Recv : public testing::TestWithParam<RecvCase> {};

TEST_P(Recv, CopiesTheOldestPayload) {
  const RecvCase& c = GetParam();
  // Expecting 0 needs a process that has handed out no socket yet. A client core has no reception
  // thread, so the queue holds only what the test puts there.
  ASSERT_EQ(brel_socket(CLIENT), 0);
  for (const std::string& q : c.queued) queue(q);
  // Filler shows exactly how many bytes were written; no NUL is added.
  std::vector<char> area(1000, '#');
  StdoutCapture capture;
  EXPECT_EQ(brel_recv(0, area.data(), c.max), c.expected);
  EXPECT_EQ(capture.lines(), (Lines{kRecvTrace, "procède au app_buffer_get",
                                    "payload récupéré"}));
  EXPECT_EQ(std::string(area.data(), c.copied.size()), c.copied);
  // With 20 bytes copied, this looks at area[20]: a terminator or an overrun by one byte would
  // have replaced the filler.
  EXPECT_EQ(area[c.copied.size()], '#');
  EXPECT_EQ(take(), c.next);
}

INSTANTIATE_TEST_SUITE_P(Payloads, Recv, testing::ValuesIn(kRecvCases),
                         [](const auto& info) { return info.param.name; });

TEST(Recv, InvalidDescriptorTakesNothing) {
  ASSERT_EQ(brel_socket(CLIENT), 0);
  ASSERT_EQ(brel_socket(CLIENT), 1);
  make_established(1, 1234, 1234);
  // Makes descriptor 1 one that was handed out and then closed, whereas 2 was never handed out.
  ASSERT_EQ(brel_close(1), 0);
  queue("kept");
  for (int s : {-1, 1, 2, 1024}) {
    char area[16];
    StdoutCapture capture;
    EXPECT_EQ(brel_recv(s, area, sizeof area), -1) << "socket " << s;
    EXPECT_EQ(capture.lines(), Lines{kRecvTrace}) << "socket " << s;
  }
  EXPECT_EQ(take(), "kept");
}

// The queue is one per process: a payload that came for one socket is given
// to a receive on another.
TEST(Recv, GivesTheOlderPayloadWhicheverSocketItCameFor) {
  // The two acknowledgements are of no interest here: the link drops them.
  std::string error;
  ASSERT_TRUE(link_script("drop ack#1-2", &error)) << error;
  ASSERT_EQ(brel_socket(CLIENT), 0);
  ASSERT_EQ(brel_socket(CLIENT), 1);
  make_established(0, 1234, 1);
  make_established(1, 1235, 1);
  char first[] = "for socket one";
  char second[] = "for socket zero";
  brel_sock_addr from{"localhost", BREL_LOCALHOST_SIZE, 1};
  // Destination port 1235 selects socket 1, so its payload is queued first and the receive on
  // socket 0 gets it. The lengths 14 and 15 leave out the NUL.
  process_received_PDU({{1, 1235, 0, BREL_NO_NUMBER, 0, 0, 0}, {first, 14}},
                       from);
  process_received_PDU({{1, 1234, 0, BREL_NO_NUMBER, 0, 0, 0}, {second, 15}},
                       from);
  char area[100];
  int n = brel_recv(0, area, sizeof area);
  EXPECT_EQ(std::string(area, n > 0 ? n : 0), "for socket one");
  n = brel_recv(1, area, sizeof area);
  EXPECT_EQ(std::string(area, n > 0 ? n : 0), "for socket zero");
}

struct CloseCase {
  const char* name;
  protocol_state state;
  int expected;
  protocol_state state_after;
  int fd_after;
};

// Only ESTABLISHED can be closed; in the other states the call returns -1 and both state and
// descriptor stay as they were.
const CloseCase kCloseCases[] = {
    {"Established", ESTABLISHED, 0, CLOSED, -1},
    {"Idle", IDLE, -1, IDLE, 0},
    {"Accepting", ACCEPTING, -1, ACCEPTING, 0},
    {"SynReceived", SYN_RECEIVED, -1, SYN_RECEIVED, 0},
    {"Waiting", WAITING, -1, WAITING, 0},
    {"SynSent", SYN_SENT, -1, SYN_SENT, 0},
    {"Closing", CLOSING, -1, CLOSING, 0},
};

// Test names and failure messages show the case's name only.
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class Close : public testing::TestWithParam<CloseCase> {};

TEST_P(Close, ClosesOnlyAnEstablishedSocket) {
  const CloseCase& c = GetParam();
  ASSERT_EQ(brel_socket(CLIENT), 0);
  ASSERT_EQ(brel_socket(CLIENT), 1);
  preset_socket(0, c.state, 1234, 4321, 1, 1);
  // A second, established socket that must come through the close of socket 0 untouched.
  make_established(1, 1234, 4321);
  const enhanced_socket before = tab_sockets[0];

  // For Established, the pass with debug 1 returns 0 and the pass with debug 0 returns -1, while
  // state and descriptor read CLOSED and -1 after both. The trace line does not depend on debug.
  for (int d : {1, 0}) {
    debug = static_cast<int8_t>(d);
    StdoutCapture capture;
    // The second call finds the socket closed (or unchanged) and refuses.
    EXPECT_EQ(brel_close(0), d ? c.expected : -1);
    EXPECT_EQ(capture.lines(), Lines{kCloseTrace});
    EXPECT_EQ(sock_state(0), c.state_after);
    EXPECT_EQ(sock_fd(0), c.fd_after);
  }
  // Nothing else of the entry changes, and nothing else in the table.
  const enhanced_socket& after = tab_sockets[0];
  EXPECT_EQ(after.socket.addr.ip_addr, before.socket.addr.ip_addr);
  EXPECT_EQ(after.socket.addr.port, before.socket.addr.port);
  EXPECT_EQ(after.dist_addr.port, 4321);
  EXPECT_EQ(after.NoSeqLoc, 1);
  EXPECT_EQ(after.NoSeqDist, 1);
  // Closing does not lower the count of entries handed out, so it stays at 2.
  EXPECT_EQ(socket_desc.load(), 2);
  EXPECT_EQ(sock_state(1), ESTABLISHED);
  EXPECT_EQ(valid_socket(0), c.fd_after == -1 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(States, Close, testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return info.param.name; });

TEST(Close, InvalidDescriptorRefuses) {
  ASSERT_EQ(brel_socket(CLIENT), 0);
  make_established(0, 1234, 4321);
  for (int s : {-1, 1, 1024, 5000}) {
    StdoutCapture capture;
    EXPECT_EQ(brel_close(s), -1) << "socket " << s;
    EXPECT_EQ(capture.lines(), Lines{kCloseTrace});
  }
  // The refused calls must not have fallen through to the one open socket.
  EXPECT_EQ(sock_state(0), ESTABLISHED);
}

}  // namespace
