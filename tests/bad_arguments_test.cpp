// Bad arguments to every public operation: a descriptor never handed out
// (negative, not yet given, past the table), a negative size, a null buffer
// with a size. Each gets -1 with nothing but its call-trace line, and touches
// neither the table, nor the delivery queue, nor the link. brel_send reports
// a bad descriptor as a socket that is not connected and ends the process.
// Run in the sanitizer trees, these also show that nothing is read or written
// outside the table or a buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "api/brel_core.hpp"
#include "brel_internal.hpp"
#include "support/expected_trace.hpp"
#include "support/fake_peer.hpp"
#include "support/send_exit.hpp"
#include "support/stdout_capture.hpp"

namespace {

constexpr uint16_t kPort = 1234;
const brel_sock_addr kServerAddr{"localhost", BREL_LOCALHOST_SIZE, kPort};
constexpr int kSock = 0;  // connected at level 2 before every call
char g_message[] = "abc";

std::string trace(const char* name) {
  return std::string("[BREL] Appel de la fonction: ") + name;
}
const std::string kCloseTrace = "[BREL] Appel de la fonction :  brel_close";

struct BadCall {
  const char* name;
  std::function<int()> call;
  Lines trace;  // all that the call prints
};

void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }

int bind_to(int s) { return brel_bind(s, kServerAddr); }
int recv_into(int s, char* area, int size) { return brel_recv(s, area, size); }

const BadCall kBadCalls[] = {
    {"BindNegative", [] { return bind_to(-1); }, {trace("brel_bind")}},
    {"BindNeverHandedOut", [] { return bind_to(1); }, {trace("brel_bind")}},
    {"BindPastTheTable", [] { return bind_to(1024); }, {trace("brel_bind")}},
    {"BindIntMin", [] { return bind_to(INT_MIN); }, {trace("brel_bind")}},

    {"AcceptNegative",
     [] { return brel_accept(-1, nullptr); },
     {trace("brel_accept")}},
    {"AcceptNeverHandedOut",
     [] { return brel_accept(1, nullptr); },
     {trace("brel_accept")}},
    {"AcceptPastTheTable",
     [] { return brel_accept(1024, nullptr); },
     {trace("brel_accept")}},
    {"AcceptIntMax",
     [] { return brel_accept(INT_MAX, nullptr); },
     {trace("brel_accept")}},

    // brel_connect prints no call-trace line.
    {"ConnectNegative", [] { return brel_connect(-1, kServerAddr); }, {}},
    {"ConnectNeverHandedOut", [] { return brel_connect(1, kServerAddr); }, {}},
    {"ConnectPastTheTable", [] { return brel_connect(1024, kServerAddr); }, {}},
    {"ConnectFarPastTheTable",
     [] { return brel_connect(1 << 30, kServerAddr); },
     {}},

    // On the connected socket: nothing is sent, the bit does not move.
    {"SendNegativeSize", [] { return brel_send(kSock, g_message, -10); }, {}},
    {"SendIntMinSize", [] { return brel_send(kSock, g_message, INT_MIN); }, {}},
    {"SendNullBuffer", [] { return brel_send(kSock, nullptr, 3); }, {}},
    {"SendSizeOverflowsTheDatagram",
     [] { return brel_send(kSock, g_message, INT_MAX); },
     {}},

    {"RecvNegative",
     [] {
       char area[8];
       return recv_into(-1, area, sizeof area);
     },
     {trace("brel_recv")}},
    {"RecvPastTheTable",
     [] {
       char area[8];
       return recv_into(1024, area, sizeof area);
     },
     {trace("brel_recv")}},
    {"RecvNegativeSize",
     [] {
       char area[8];
       return recv_into(kSock, area, -1);
     },
     {trace("brel_recv")}},
    {"RecvIntMinSize",
     [] {
       char area[8];
       return recv_into(kSock, area, INT_MIN);
     },
     {trace("brel_recv")}},
    {"RecvNullBuffer",
     [] { return recv_into(kSock, nullptr, 8); },
     {trace("brel_recv")}},

    {"CloseNegative", [] { return brel_close(-1); }, {kCloseTrace}},
    {"CloseNeverHandedOut", [] { return brel_close(1); }, {kCloseTrace}},
    {"ClosePastTheTable", [] { return brel_close(1024); }, {kCloseTrace}},
    {"CloseIntMin", [] { return brel_close(INT_MIN); }, {kCloseTrace}},
};

// A client-mode core with socket 0 connected at level 2.
class ConnectedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    timeout = 1;
    version = 2;
    debug = 1;
    set_loss_rate(0);
    StdoutCapture quiet;
    ASSERT_EQ(brel_socket(CLIENT), kSock);
    ASSERT_EQ(brel_connect(kSock, kServerAddr), 0);
  }

  FakePeer server_ = FakePeer::server();
};

class BadArguments : public ConnectedClient,
                     public ::testing::WithParamInterface<BadCall> {};

TEST_P(BadArguments, GetMinusOneAndTouchNothing) {
  const BadCall& c = GetParam();
  // A payload waiting: a receive must not take it.
  char kept[] = "kept";
  app_buffer_put({kept, 4});
  auto table = std::make_unique<enhanced_socket[]>(BREL_MAX_SOCKETS);
  memcpy(table.get(), tab_sockets, sizeof tab_sockets);

  StdoutCapture out;
  int result = c.call();
  out.stop();

  EXPECT_EQ(result, -1);
  EXPECT_EQ(out.lines(), c.trace);
  EXPECT_EQ(memcmp(table.get(), tab_sockets, sizeof tab_sockets), 0);
  EXPECT_EQ(socket_desc.load(), 1);
  server_.expect_nothing(std::chrono::milliseconds(100));
  char area[16];
  int n = app_buffer_get({area, sizeof area});
  EXPECT_EQ(std::string(area, n > 0 ? n : 0), "kept");
}

INSTANTIATE_TEST_SUITE_P(Calls, BadArguments, ::testing::ValuesIn(kBadCalls),
                         [](const auto& info) { return info.param.name; });

// A null buffer of size 0 is no bad argument: the receive takes the oldest
// message and gives 0, as any receive of size 0 does.
TEST_F(ConnectedClient, RecvOfSizeZeroIntoNullTakesTheMessage) {
  char first[] = "first";
  char second[] = "second";
  app_buffer_put({first, 5});
  app_buffer_put({second, 6});
  StdoutCapture out;
  int result = brel_recv(kSock, nullptr, 0);
  out.stop();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out.lines(), (Lines{trace("brel_recv"), "procède au app_buffer_get",
                                "payload récupéré"}));
  char area[16];
  int n = app_buffer_get({area, sizeof area});
  EXPECT_EQ(std::string(area, n > 0 ? n : 0), "second");
}

// brel_send keeps its one answer to a descriptor it cannot use: the message
// and exit status 1, nothing sent.
class BadSendDescriptor : public ::testing::TestWithParam<int> {};

TEST_P(BadSendDescriptor, EndsTheProcessAsNotConnected) {
  expect_not_connected_exit([] {
    brel_socket(CLIENT);
    brel_connect(0, kServerAddr);
    return GetParam();
  });
}

INSTANTIATE_TEST_SUITE_P(Descriptors, BadSendDescriptor,
                         ::testing::Values(-1, 1, 1024, INT_MIN, INT_MAX),
                         [](const auto& info) {
                           switch (info.param) {
                             case -1:
                               return std::string("Negative");
                             case 1:
                               return std::string("NeverHandedOut");
                             case 1024:
                               return std::string("PastTheTable");
                             case INT_MIN:
                               return std::string("IntMin");
                             default:
                               return std::string("IntMax");
                           }
                         });

}  // namespace
