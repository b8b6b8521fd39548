// The stop-and-wait sender of a client process, against a scripted server:
// the data PDU's bytes, the acknowledgement test, retransmission after an
// empty wait, the answer to a repeated SYN-ACK, level 1 and the fatal exit on
// a socket that is not connected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/brel_core.hpp"
#include "brel_internal.hpp"
#include "support/client_pdus.hpp"
#include "support/expected_trace.hpp"
#include "support/fake_peer.hpp"
#include "support/peer_script.hpp"
#include "support/send_exit.hpp"
#include "support/socket_preset.hpp"
#include "support/stdout_capture.hpp"

namespace {

constexpr uint16_t kPort = 1234;
const brel_sock_addr kServerAddr{"localhost", BREL_LOCALHOST_SIZE, kPort};

const char kMarkWait[] = "278";
const char kMarkEmpty[] = "280";
const char kMarkResent[] = "282";
const char kMarkGot[] = "286";
const char kResent[] = "Pas de pdu recu, envoi d'un doublon";
const char kGoodAck[] = "le bon Ack a été reçu";
const char kBadPdu[] = "mauvais pdu reçu";
const char kSynAckAgain[] = "PDU SYN ACK recu a nouveau (Doublon) ";
const char kSent[] = "Packet envoye";

const std::set<std::string> kVerdicts = {kMarkWait, kMarkEmpty,   kMarkResent,
                                         kMarkGot,  kResent,      kGoodAck,
                                         kBadPdu,   kSynAckAgain, kSent};

// A client-mode core whose socket 0 is connected at level 2 to port 1234; the
// fake server sits on the core's peer port. One second of pause per wait.
class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    timeout = 1;
    debug = 1;
    version = 2;
    set_loss_rate(0);
    ASSERT_EQ(brel_socket(CLIENT), kSock);
    ASSERT_EQ(brel_connect(kSock, kServerAddr), 0);
  }

  static constexpr int kSock = 0;
  FakePeer server_ = FakePeer::server();
};

TEST_F(Sender, AcknowledgedMessagesTraceInOrderAndAlternateTheBit) {
  char abc[] = "abc";
  StdoutCapture out;
  std::thread peer =
      play(server_, {{data_pdu(0, "abc"), {server_ack(0)}}}, out);
  int result = brel_send(kSock, abc, 3);
  peer.join();
  out.stop();

  EXPECT_EQ(result, 3);
  EXPECT_EQ(
      out.lines(),
      join(
          {pdu_block("creation du pdu data:",
                     {0, kPort, 0, BREL_NO_NUMBER, 0, 0, 0}, "abc"),
           addr_block("envoi du pdu data vers l'adresse :", kServerAddr),
           {kSent, kMarkWait, "debug : 169", kMarkGot},
           pdu_block("pdu reçu :", {kPort, 0, BREL_NO_NUMBER, 0, 0, 1, 0}, ""),
           {kGoodAck},
           socket_block("État du socket aprés la reception du ack",
                        {0, "ESTABLISHED", "", 0, "localhost", kPort, 1, 0})}));
  EXPECT_EQ(sock_state(kSock), ESTABLISHED);
  EXPECT_EQ(tab_sockets[kSock].NoSeqLoc, 1);

  // The next message, an empty one, carries the other bit.
  StdoutCapture second;
  peer = play(server_, {{data_pdu(1, ""), {server_ack(1)}}}, second);
  result = brel_send(kSock, abc, 0);
  peer.join();
  second.stop();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(only(second.lines(), kVerdicts),
            (Lines{kSent, kMarkWait, kMarkGot, kGoodAck}));
  EXPECT_EQ(tab_sockets[kSock].NoSeqLoc, 0);
}

// The fake server's script for the data "abc" (bit 0) and the passes the
// sender must make until the real acknowledgement ends the call.
struct WaitCase {
  const char* name;
  std::vector<Step> steps;
  Lines verdicts;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class SenderWait : public Sender,
                   public ::testing::WithParamInterface<WaitCase> {};

const Bytes kAbc0 = data_pdu(0, "abc");
const Lines kAnswered = {kMarkWait, kMarkGot};
const Lines kResendThenAck = {kMarkWait, kMarkEmpty, kMarkResent, kResent,
                              kMarkWait, kMarkGot,   kGoodAck};

const WaitCase kWaitCases[] = {
    {"DataLost",
     {{kAbc0, {}}, {kAbc0, {server_ack(0)}}},
     join({{kSent}, kResendThenAck})},
    {"AckForTheOtherBit",
     {{kAbc0, {server_ack(1)}}, {kAbc0, {server_ack(0)}}},
     join({{kSent}, kAnswered, {kBadPdu}, kResendThenAck})},
    {"AckFlagMissing",
     {{kAbc0, {pdu_bytes(kPort, 0, BREL_NO_NUMBER, 0, 0, 0)}},
      {kAbc0, {server_ack(0)}}},
     join({{kSent}, kAnswered, {kBadPdu}, kResendThenAck})},
    // A server that missed the handshake's last ACK repeats its SYN-ACK; its
    // ack_num equals the awaited bit, yet it must not end the wait.
    {"RepeatedSynAckCarryingTheAwaitedNumber",
     {{kAbc0, {syn_ack(258, 0)}},
      {client_ack(258), {}},
      {kAbc0, {server_ack(0)}}},
     join({{kSent}, kAnswered, {kSynAckAgain}, kResendThenAck})},
    // Right before the acknowledgement: the ACK sent for the SYN-ACK must not
    // give the call its result.
    {"RepeatedSynAckJustBeforeTheAck",
     {{kAbc0, {syn_ack(0, 0), server_ack(0)}}, {client_ack(0), {}}},
     join({{kSent}, kAnswered, {kSynAckAgain}, kAnswered, {kGoodAck}})},
};

TEST_P(SenderWait, RetransmitsTheSameBytesUntilTheRealAck) {
  const WaitCase& c = GetParam();
  char abc[] = "abc";
  StdoutCapture out;
  std::thread peer = play(server_, c.steps, out);
  int result = brel_send(kSock, abc, 3);
  peer.join();
  out.stop();

  // The result is the data's, never that of an ACK sent on the way.
  EXPECT_EQ(result, 3);
  EXPECT_EQ(only(out.lines(), kVerdicts), c.verdicts);
  EXPECT_EQ(sock_state(kSock), ESTABLISHED);
  EXPECT_EQ(tab_sockets[kSock].NoSeqLoc, 1);
  server_.expect_nothing(std::chrono::milliseconds(100));
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderWait, ::testing::ValuesIn(kWaitCases),
                         [](const auto& info) { return info.param.name; });

// The largest message goes out whole in one datagram; one byte more is
// refused with -1, nothing sent or traced, the bit and the state unchanged.
struct SizeCase {
  const char* name;
  int size;
  bool sent;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SenderSize : public Sender,
                   public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SenderSize, LargestMessageGoesOutWholeAndOneByteMoreIsRefused) {
  const SizeCase& c = GetParam();
  std::string message(c.size, '\0');
  for (int i = 0; i < c.size; ++i) message[i] = static_cast<char>('a' + i % 26);
  StdoutCapture out;
  std::thread peer;
  if (c.sent) {
    peer = play(server_, {{data_pdu(0, message), {server_ack(0)}}}, out);
  }
  int result = brel_send(kSock, message.data(), c.size);
  if (peer.joinable()) peer.join();
  out.stop();

  EXPECT_EQ(result, c.sent ? c.size : -1);
  if (c.sent) {
    EXPECT_EQ(only(out.lines(), kVerdicts),
              (Lines{kSent, kMarkWait, kMarkGot, kGoodAck}));
  } else {
    EXPECT_EQ(out.lines(), Lines{});
  }
  EXPECT_EQ(sock_state(kSock), ESTABLISHED);
  EXPECT_EQ(tab_sockets[kSock].NoSeqLoc, c.sent ? 1 : 0);
  server_.expect_nothing(std::chrono::milliseconds(100));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SenderSize,
    ::testing::Values(SizeCase{"Largest", BREL_MAX_MESSAGE, true},
                      SizeCase{"OneByteMore", BREL_MAX_MESSAGE + 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sender, Level1SendsOnceAndKeepsTheBit) {
  version = 1;
  char abc[] = "abc";
  StdoutCapture out;
  EXPECT_EQ(brel_send(kSock, abc, 3), 3);
  EXPECT_EQ(brel_send(kSock, abc, 3), 3);
  out.stop();
  server_.expect(data_pdu(0, "abc"));
  server_.expect(data_pdu(0, "abc"));
  EXPECT_EQ(only(out.lines(), kVerdicts), (Lines{kSent, kSent}));
  EXPECT_EQ(sock_state(kSock), ESTABLISHED);
  EXPECT_EQ(tab_sockets[kSock].NoSeqLoc, 0);
}

// Sockets that are not connected; each prepare runs in the dying child and
// returns the descriptor to send on. Descriptors that name no socket are in
// bad_arguments_test.
struct UnconnectedCase {
  const char* name;
  int (*prepare)();
};

void PrintTo(const UnconnectedCase& c, std::ostream* os) { *os << c.name; }

const UnconnectedCase kUnconnected[] = {
    {"NeverConnected", [] { return brel_socket(CLIENT); }},
    {"Closed",
     [] {
       int s = brel_socket(CLIENT);
       brel_connect(s, kServerAddr);
       brel_close(s);
       return s;
     }},
    {"StillWaitingForAnAck",
     [] {
       int s = brel_socket(CLIENT);
       brel_connect(s, kServerAddr);
       preset_socket(s, WAITING, 0, kPort);
       return s;
     }},
};

class SenderUnconnected : public ::testing::TestWithParam<UnconnectedCase> {};

TEST_P(SenderUnconnected, EndsTheProcessWithStatus1AndSendsNothing) {
  expect_not_connected_exit([] { return GetParam().prepare(); });
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderUnconnected,
                         ::testing::ValuesIn(kUnconnected),
                         [](const auto& info) { return info.param.name; });

}  // namespace
