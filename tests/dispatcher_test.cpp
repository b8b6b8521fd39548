// The incoming PDU dispatcher, process_received_PDU: one table of cases
// (level, flags, sequence number, socket state -> bytes sent back, payload
// queued, state and expected sequence bit afterwards, trace lines), then the
// socket search and the path from the reception thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "api/brel_core.hpp"
#include "brel_internal.hpp"
#include "support/expected_trace.hpp"
#include "support/fake_peer.hpp"
#include "support/socket_preset.hpp"
#include "support/stdout_capture.hpp"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kLocalPort = 1234;   // the socket's own port
constexpr uint16_t kPeerPort = 5555;    // the socket's dist_addr port
constexpr uint16_t kSenderPort = 7777;  // source port of every PDU injected
constexpr uint16_t kNobodyPort = 4321;  // a port no socket has

// The sender's address as the reception reports it.
const brel_sock_addr kFrom{"localhost", BREL_LOCALHOST_SIZE, kSenderPort};
// The peer recorded in socket 0 (its dist_addr).
const brel_sock_addr kPeer{"localhost", BREL_LOCALHOST_SIZE, kPeerPort};

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

std::string show(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  |" + l + "\n";
  return out;
}

void queue_sentinel() {
  char s[] = "sentinel";
  app_buffer_put({s, 8});
}

std::string take() {
  char area[2048];
  int n = app_buffer_get({area, sizeof area});
  return std::string(area, n > 0 ? n : 0);
}

// ---------------------------------------------------------------------------
// The decision table
// ---------------------------------------------------------------------------

enum class Target {
  kSocket,     // the PDU is for socket 0
  kNoSocket,   // for a port no socket has
  kFullTable,  // the same, with all entries handed out
};

enum Row {
  kRaw = 1,       // delivered without protocol
  kSyn,           // handed to the passive open
  kRepeatedSyn,   // ignored: a resender runs for the socket
  kSynAckAgain,   // answered with the SYN-ACK: no resender runs
  kHandshakeAck,  // connection established
  kNewData,       // acknowledged and delivered
  kRepeatedData,  // acknowledged again, not delivered
  kUnexpected,    // reported
};

struct DispatchCase {
  const char* name;
  int version;
  int debug;
  Target target;
  protocol_state state;  // of socket 0 before
  int seq_dist;          // its NoSeqDist before
  uint8_t syn, ack, fin;
  uint32_t seq;
  std::string payload;
  Row row;
  protocol_state state_after;
  int seq_dist_after;
};

constexpr Target S = Target::kSocket;
constexpr Target N = Target::kNoSocket;
constexpr Target F = Target::kFullTable;

const DispatchCase kCases[] = {
    // name, version, debug, target, state, NoSeqDist, syn, ack, fin, seq,
    // payload, row, state after, NoSeqDist after

    // No socket for the port: reported against an empty record, nothing sent.
    {"NoSocket", 2, 1, N, ESTABLISHED, 0, 0, 0, 0, 0, "abc", kUnexpected,
     ESTABLISHED, 0},
    {"NoSocketDebugOff", 2, 0, N, ESTABLISHED, 0, 0, 0, 0, 0, "abc",
     kUnexpected, ESTABLISHED, 0},
    {"NoSocketFullTable", 2, 1, F, ESTABLISHED, 0, 0, 0, 0, 0, "abc",
     kUnexpected, ESTABLISHED, 0},
    {"NoSocketSyn", 4, 1, N, ACCEPTING, 0, 1, 0, 0, 0, "", kUnexpected,
     ACCEPTING, 0},

    // Level 1 and below: every payload queued, nothing acknowledged.
    {"Level1Data", 1, 1, S, ESTABLISHED, 0, 0, 0, 0, 0, "abc", kRaw,
     ESTABLISHED, 0},
    {"Level1RepeatedData", 1, 1, S, ESTABLISHED, 1, 0, 0, 0, 0, "abc", kRaw,
     ESTABLISHED, 1},
    {"Level1Syn", 1, 1, S, ACCEPTING, 0, 1, 0, 0, 0, "syn", kRaw, ACCEPTING, 0},
    {"Level1Ack", 1, 1, S, SYN_RECEIVED, 0, 0, 1, 0, 0, "ack", kRaw,
     SYN_RECEIVED, 0},
    {"Level1NoSocket", 1, 1, N, ESTABLISHED, 0, 0, 0, 0, 0, "lost", kRaw,
     ESTABLISHED, 0},
    {"Level1EmptyPayload", 1, 0, S, IDLE, 0, 0, 0, 0, 7, "", kRaw, IDLE, 0},
    {"Level0Data", 0, 1, S, WAITING, 0, 0, 0, 0, 0, "zero", kRaw, WAITING, 0},
    {"LevelMinus1Data", -1, 1, S, CLOSED, 0, 0, 0, 0, 0, "neg", kRaw, CLOSED,
     0},

    // New data: acknowledged with ack_num = seq, NoSeqDist toggled, queued.
    {"NewDataSeq0", 2, 1, S, ESTABLISHED, 0, 0, 0, 0, 0, "hello", kNewData,
     ESTABLISHED, 1},
    {"NewDataSeq1", 2, 1, S, ESTABLISHED, 1, 0, 0, 0, 1, "hello", kNewData,
     ESTABLISHED, 0},
    {"NewDataEmptyPayload", 2, 1, S, ESTABLISHED, 0, 0, 0, 0, 0, "", kNewData,
     ESTABLISHED, 1},
    {"NewDataDebugOff", 2, 0, S, ESTABLISHED, 0, 0, 0, 0, 0, "hello", kNewData,
     ESTABLISHED, 1},
    {"NewDataLevel4", 4, 1, S, ESTABLISHED, 1, 0, 0, 0, 1, "four", kNewData,
     ESTABLISHED, 0},
    // Level 3 is level 2.
    {"NewDataLevel3", 3, 1, S, ESTABLISHED, 0, 0, 0, 0, 0, "three", kNewData,
     ESTABLISHED, 1},
    // NoSeqDist is widened with its sign: -1 matches all 32 bits set.
    {"NewDataAllOnesMatchesMinus1", 2, 1, S, ESTABLISHED, -1, 0, 0, 0,
     BREL_NO_NUMBER, "x", kNewData, ESTABLISHED, 0},
    // Rows 5 and 6 look at neither syn nor fin.
    {"SynWithoutAckIsData", 2, 1, S, ESTABLISHED, 0, 1, 0, 0, 0, "s", kNewData,
     ESTABLISHED, 1},
    {"SynByte2IsData", 4, 1, S, ESTABLISHED, 0, 2, 0, 0, 0, "s", kNewData,
     ESTABLISHED, 1},
    {"FinIsData", 2, 1, S, ESTABLISHED, 1, 0, 0, 1, 1, "f", kNewData,
     ESTABLISHED, 0},

    // Repeated data: re-acknowledged, not queued, NoSeqDist kept.
    {"RepeatedSeq0", 2, 1, S, ESTABLISHED, 1, 0, 0, 0, 0, "hello",
     kRepeatedData, ESTABLISHED, 1},
    {"RepeatedSeq1", 2, 1, S, ESTABLISHED, 0, 0, 0, 0, 1, "hello",
     kRepeatedData, ESTABLISHED, 0},
    {"RepeatedSeq2", 2, 1, S, ESTABLISHED, 0, 0, 0, 0, 2, "two", kRepeatedData,
     ESTABLISHED, 0},
    {"RepeatedSeqAllOnes", 2, 1, S, ESTABLISHED, 0, 0, 0, 0, BREL_NO_NUMBER,
     "ones", kRepeatedData, ESTABLISHED, 0},
    {"RepeatedDebugOff", 2, 0, S, ESTABLISHED, 1, 0, 0, 0, 0, "hello",
     kRepeatedData, ESTABLISHED, 1},
    {"RepeatedLevel3", 3, 1, S, ESTABLISHED, 1, 0, 0, 0, 0, "three",
     kRepeatedData, ESTABLISHED, 1},
    {"SynWithoutAckRepeated", 4, 1, S, ESTABLISHED, 0, 1, 0, 0, 1, "",
     kRepeatedData, ESTABLISHED, 0},

    // Data to a socket that is not ESTABLISHED, and acks to one that is.
    {"DataToAccepting", 2, 1, S, ACCEPTING, 0, 0, 0, 0, 0, "d", kUnexpected,
     ACCEPTING, 0},
    {"DataToSynReceived", 4, 1, S, SYN_RECEIVED, 0, 0, 0, 0, 0, "d",
     kUnexpected, SYN_RECEIVED, 0},
    {"DataToWaiting", 2, 1, S, WAITING, 0, 0, 0, 0, 0, "d", kUnexpected,
     WAITING, 0},
    {"DataToAcceptingLevel3", 3, 1, S, ACCEPTING, 0, 0, 0, 0, 0, "d",
     kUnexpected, ACCEPTING, 0},
    {"DataToIdle", 2, 1, S, IDLE, 0, 0, 0, 0, 0, "d", kUnexpected, IDLE, 0},
    {"DataToClosed", 2, 1, S, CLOSED, 1, 0, 0, 0, 1, "d", kUnexpected, CLOSED,
     1},
    {"DataToSynSent", 2, 1, S, SYN_SENT, 0, 0, 0, 0, 0, "d", kUnexpected,
     SYN_SENT, 0},
    {"DataToClosedDebugOff", 2, 0, S, CLOSED, 0, 0, 0, 0, 0, "d", kUnexpected,
     CLOSED, 0},
    {"AckToEstablished", 4, 1, S, ESTABLISHED, 0, 0, 1, 0, BREL_NO_NUMBER, "",
     kUnexpected, ESTABLISHED, 0},
    {"AckByte2ToEstablished", 2, 1, S, ESTABLISHED, 0, 0, 2, 0, 0, "x",
     kUnexpected, ESTABLISHED, 0},
    {"SynToWaiting", 4, 1, S, WAITING, 0, 1, 0, 0, 0, "", kUnexpected, WAITING,
     0},
    {"SynByte2ToAccepting", 4, 1, S, ACCEPTING, 0, 2, 0, 0, 0, "", kUnexpected,
     ACCEPTING, 0},
    {"AckByte2ToSynReceived", 4, 1, S, SYN_RECEIVED, 1, 0, 2, 0, 0, "",
     kUnexpected, SYN_RECEIVED, 1},

    // The handshake.
    {"SynToAccepting", 4, 1, S, ACCEPTING, 0, 1, 0, 0, 0, "", kSyn,
     SYN_RECEIVED, 0},
    {"SynAckToAccepting", 4, 1, S, ACCEPTING, 0, 1, 1, 0, 1, "", kSyn,
     SYN_RECEIVED, 1},
    // A SYN's seq_num gives the peer's bit: any other value than 0 or 1 is
    // refused in every state, before a handshake or a delivery can take it.
    {"SynSeq2ToAccepting", 4, 1, S, ACCEPTING, 0, 1, 0, 0, 2, "", kUnexpected,
     ACCEPTING, 0},
    {"SynSeq5ToAccepting", 4, 1, S, ACCEPTING, 0, 1, 0, 0, 5, "", kUnexpected,
     ACCEPTING, 0},
    {"SynSeq200ToAccepting", 4, 1, S, ACCEPTING, 0, 1, 0, 0, 200, "",
     kUnexpected, ACCEPTING, 0},
    {"SynSeq255ToAccepting", 4, 1, S, ACCEPTING, 0, 1, 0, 0, 255, "",
     kUnexpected, ACCEPTING, 0},
    {"SynSeq257ToAccepting", 4, 1, S, ACCEPTING, 0, 1, 0, 0, 257, "",
     kUnexpected, ACCEPTING, 0},
    {"SynAllOnesToAccepting", 4, 1, S, ACCEPTING, 0, 1, 0, 0, BREL_NO_NUMBER,
     "", kUnexpected, ACCEPTING, 0},
    {"SynAckSeq5ToAccepting", 4, 1, S, ACCEPTING, 0, 1, 1, 0, 5, "",
     kUnexpected, ACCEPTING, 0},
    // With its ACK flag it must not pass for the handshake's ACK either.
    {"SynAckSeq5ToSynReceived", 4, 1, S, SYN_RECEIVED, 1, 1, 1, 0, 5, "",
     kUnexpected, SYN_RECEIVED, 1},
    {"SynSeq7ToSynReceivedWithoutResender", 4, 1, S, SYN_RECEIVED, 1, 1, 0, 0,
     7, "", kUnexpected, SYN_RECEIVED, 1},
    {"SynSeq2ToEstablished", 2, 1, S, ESTABLISHED, 0, 1, 0, 0, 2, "s",
     kUnexpected, ESTABLISHED, 0},
    {"SynToAcceptingDebugOff", 4, 0, S, ACCEPTING, 0, 1, 0, 1, 0, "", kSyn,
     SYN_RECEIVED, 0},
    {"SynToAcceptingLevel2", 2, 1, S, ACCEPTING, 0, 1, 0, 0, 0, "", kSyn,
     SYN_RECEIVED, 0},
    {"RepeatedSyn", 4, 1, S, SYN_RECEIVED, 0, 1, 0, 0, 0, "", kRepeatedSyn,
     SYN_RECEIVED, 0},
    {"SynAckToSynReceivedIsRepeatedSyn", 4, 1, S, SYN_RECEIVED, 1, 1, 1, 0, 0,
     "", kRepeatedSyn, SYN_RECEIVED, 1},
    // Its number is not taken up: the SYN-ACK is the one first sent.
    {"RepeatedSynWithoutResender", 4, 1, S, SYN_RECEIVED, -56, 1, 0, 0, 1, "",
     kSynAckAgain, SYN_RECEIVED, -56},
    {"RepeatedSynWithoutResenderDebugOff", 4, 0, S, SYN_RECEIVED, 1, 1, 0, 0, 0,
     "", kSynAckAgain, SYN_RECEIVED, 1},
    {"HandshakeAck", 4, 1, S, SYN_RECEIVED, 1, 0, 1, 0, BREL_NO_NUMBER, "",
     kHandshakeAck, ESTABLISHED, 1},
    {"HandshakeAckDebugOff", 4, 0, S, SYN_RECEIVED, 0, 0, 1, 0, 5, "",
     kHandshakeAck, ESTABLISHED, 0},
};

// Test names and failure messages show the case's name only.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class Dispatcher : public testing::TestWithParam<DispatchCase> {
 protected:
  void SetUp() override {
    timeout = 1;
    set_loss_rate(0);
    debug = 0;
    StdoutCapture quiet;
    ASSERT_EQ(brel_socket(CLIENT), 0);
  }
};

TEST_P(Dispatcher, DecisionTable) {
  const DispatchCase& c = GetParam();
  // Receives whatever the core sends.
  FakePeer peer = FakePeer::server();
  if (c.state == ACCEPTING) {
    make_accepting(0, kLocalPort);
  } else {
    preset_socket(0, c.state, kLocalPort, kPeerPort, 0,
                  static_cast<int8_t>(c.seq_dist));
  }
  if (c.target == Target::kFullTable) {
    StdoutCapture quiet;
    while (socket_desc.load() < BREL_MAX_SOCKETS) brel_socket(CLIENT);
  }
  version = static_cast<int8_t>(c.version);
  debug = static_cast<int8_t>(c.debug);
  // The resender is only counted: a repeated SYN then finds one running.
  if (c.row == kRepeatedSyn) resender_started(0);

  // An IDLE socket was never bound: its port is 0.
  uint16_t dest = c.target != Target::kSocket ? kNobodyPort
                  : c.state == IDLE           ? 0
                                              : kLocalPort;
  brel_header h{kSenderPort, dest, c.seq, BREL_NO_NUMBER, c.syn, c.ack, c.fin};
  std::vector<char> bytes(c.payload.begin(), c.payload.end());
  bytes.push_back('\0');
  brel_pdu pdu{h, {bytes.data(), static_cast<int32_t>(c.payload.size())}};

  StdoutCapture capture;
  process_received_PDU(pdu, kFrom);
  // The payload must have been copied if it was kept.
  std::fill(bytes.begin(), bytes.end(), '?');

  // At debug 0 the PDU and socket blocks are left out, and of an address
  // block only its first rule is printed.
  auto shown_pdu = [](const std::string& title, const brel_header& header,
                      const std::string& payload) {
    return debug ? pdu_block(title, header, payload) : Lines{};
  };
  auto shown_addr = [](const std::string& title, const brel_sock_addr& a) {
    return debug ? addr_block(title, a) : Lines{kRule};
  };
  Lines expected = shown_pdu("pdu reçu", h, c.payload);
  if (c.target != Target::kSocket && debug) {
    expected.push_back("socket non trouvé");
  }
  brel_header ack{kLocalPort, kPeerPort, BREL_NO_NUMBER, c.seq, 0, 1, 0};
  // The SYN-ACK of the handshake under way: NoSeqLoc is 0.
  brel_header resent{
      kLocalPort, kPeerPort,
      0,          static_cast<uint32_t>(static_cast<int32_t>(c.seq_dist)),
      1,          1,
      0};
  brel_header syn_ack{
      kLocalPort, kSenderPort,
      0,          static_cast<uint32_t>(static_cast<int8_t>(c.seq & 0xFF)),
      1,          1,
      0};
  switch (c.row) {
    case kRaw:
      expected.push_back("data in the buffer");
      break;
    case kSyn:
      expected =
          join({expected,
                {"[BREL] Appel de la fonction: process_syn_pdu"},
                shown_pdu("Construction du Pdu SYN ACK : \n", syn_ack, ""),
                shown_addr("Envoi du PDU SYN ACK à l'adresse:", kFrom),
                {"avant creation thread TESA", "aprés creation thread TESA"}});
      break;
    case kRepeatedSyn:
      expected.push_back("Doublon PDU SYN recu");
      break;
    case kSynAckAgain:
      expected = join({expected,
                       {"Doublon PDU SYN recu"},
                       shown_pdu("renvoi du pdu syn ack", resent, ""),
                       shown_addr("a l'adresse", kPeer)});
      break;
    case kHandshakeAck:
      expected = join({expected, {"PDU ACK recu ", "Connexion établie"}});
      break;
    case kNewData:
      expected = join({expected,
                       {"PDU data recu "},
                       shown_pdu("creation du pdu ACK:", ack, ""),
                       shown_addr("envoi du pdu ACK vers l'adresse :", kFrom),
                       {"data in the buffer"}});
      break;
    case kRepeatedData:
      expected =
          join({expected,
                {"PDU data recu (Doublon)"},
                shown_pdu("recreation du pdu ACK:", ack, ""),
                shown_addr("renvoi du pdu ACK vers l'adresse :", kFrom)});
      break;
    case kUnexpected: {
      ShownSocket shown{0, "IDLE", "", 0, "", 0, 0, 0};
      if (c.target == Target::kSocket) {
        bool bound = c.state != IDLE;
        bool peer_known = c.state != ACCEPTING;
        shown = {c.state == CLOSED ? -1 : 0,
                 kStateNames[c.state],
                 bound ? "localhost" : "",
                 bound ? kLocalPort : 0,
                 peer_known ? "localhost" : "",
                 peer_known ? kPeerPort : 0,
                 0,
                 c.seq_dist};
      }
      expected.push_back("PDU inattendu recu :");
      if (debug) {
        expected = join({expected, socket_block("l'état du socket", shown)});
      }
      break;
    }
  }
  Lines got = capture.lines();
  if (c.row == kSyn) {
    // The resender thread started here writes lines of its own in between.
    EXPECT_TRUE(has_subsequence(got, expected)) << "want, in order:\n"
                                                << show(expected) << "got:\n"
                                                << show(got);
  } else {
    EXPECT_EQ(got, expected);
  }

  // Bytes sent back.
  if (c.row == kNewData || c.row == kRepeatedData) {
    peer.expect(pdu_bytes({ack, {nullptr, 0}}));
  }
  if (c.row == kSynAckAgain) peer.expect(pdu_bytes({resent, {nullptr, 0}}));
  if (c.row == kSyn) {
    // Once from process_syn_pdu, once at once from the resender.
    peer.expect(pdu_bytes({syn_ack, {nullptr, 0}}));
    peer.expect(pdu_bytes({syn_ack, {nullptr, 0}}));
  }
  if (c.row != kSyn) peer.expect_nothing(200ms);

  // State and expected sequence bit of socket 0 afterwards.
  EXPECT_EQ(sock_state(0), c.state_after);
  EXPECT_EQ(socket_snapshot(0).NoSeqDist, c.seq_dist_after);

  // What was queued, ahead of a sentinel put there now.
  queue_sentinel();
  if (c.row == kRaw || c.row == kNewData) {
    EXPECT_EQ(take(), c.payload);
  }
  EXPECT_EQ(take(), "sentinel");

  if (c.row == kSyn) {
    // Complete the handshake, so that the resender ends at its next pass.
    EXPECT_EQ(socket_snapshot(0).dist_addr.port, kSenderPort);
    process_received_PDU(
        {{kSenderPort, kLocalPort, BREL_NO_NUMBER, 0, 0, 1, 0}, {nullptr, 0}},
        kFrom);
    EXPECT_EQ(sock_state(0), ESTABLISHED);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Dispatcher, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// A SYN whose decision was taken while the socket was ACCEPTING, handed to
// process_syn_pdu once the socket has moved on: nothing of the entry changes,
// nothing is sent, and the trace is that of an unexpected PDU.
TEST(StaleDecision, SynForASocketNoLongerAccepting) {
  version = 4;
  debug = 1;
  set_loss_rate(0);
  FakePeer peer = FakePeer::server();
  {
    StdoutCapture quiet;
    ASSERT_EQ(brel_socket(CLIENT), 0);
  }
  make_established(0, kLocalPort, kPeerPort, 1, 1);
  const enhanced_socket before = socket_snapshot(0);
  brel_pdu syn{{kSenderPort, kLocalPort, 200, BREL_NO_NUMBER, 1, 0, 0},
               {nullptr, 0}};
  StdoutCapture capture;
  process_syn_pdu(syn, kFrom, 0);
  Lines got = capture.lines();
  capture.stop();
  EXPECT_EQ(got, join({{"[BREL] Appel de la fonction: process_syn_pdu",
                        "PDU inattendu recu :"},
                       socket_block("l'état du socket",
                                    {0, "ESTABLISHED", "localhost", kLocalPort,
                                     "localhost", kPeerPort, 1, 1})}));
  enhanced_socket after = socket_snapshot(0);
  EXPECT_EQ(after.socket.state, ESTABLISHED);
  EXPECT_EQ(after.dist_addr.port, before.dist_addr.port);
  EXPECT_EQ(after.NoSeqDist, 1);
  EXPECT_EQ(after.NoSeqLoc, 1);
  EXPECT_FALSE(resender_running(0));
  peer.expect_nothing(200ms);
}

// ---------------------------------------------------------------------------
// The socket search
// ---------------------------------------------------------------------------

TEST(DispatcherSearch, LowerIndexOfTwoSamePortSocketsGetsEveryPdu) {
  version = 2;
  set_loss_rate(0);
  FakePeer peer = FakePeer::server();
  ASSERT_EQ(brel_socket(CLIENT), 0);
  ASSERT_EQ(brel_socket(CLIENT), 1);
  make_established(0, kLocalPort, 5555);
  make_established(1, kLocalPort, 6666);
  char data[] = "abc";
  brel_pdu pdu{{kSenderPort, kLocalPort, 0, BREL_NO_NUMBER, 0, 0, 0},
               {data, 3}};

  struct Step {
    const char* what;
    bool close_first;
    bool acked;
    std::string verdict;
  };
  const Step steps[] = {
      {"new data", false, true, "PDU data recu "},
      // Socket 1 would take it as new: it never sees it.
      {"same again", false, true, "PDU data recu (Doublon)"},
      // A closed socket is still found by its port.
      {"after close", true, false, "PDU inattendu recu :"},
  };
  for (const Step& step : steps) {
    if (step.close_first) {
      ASSERT_EQ(brel_close(0), 0);
    }
    StdoutCapture capture;
    process_received_PDU(pdu, kFrom);
    Lines got = capture.lines();
    EXPECT_NE(std::find(got.begin(), got.end(), step.verdict), got.end())
        << step.what;
    if (step.acked) {
      peer.expect(pdu_bytes(kLocalPort, 5555, BREL_NO_NUMBER, 0, 0, 1, 0));
    } else {
      peer.expect_nothing(200ms);
    }
  }
  EXPECT_EQ(socket_snapshot(0).NoSeqDist, 1);
  EXPECT_EQ(socket_snapshot(1).NoSeqDist, 0);
  queue_sentinel();
  EXPECT_EQ(take(), "abc");
  EXPECT_EQ(take(), "sentinel");
}

// ---------------------------------------------------------------------------
// From the reception thread of a server-mode core
// ---------------------------------------------------------------------------

TEST(DispatcherReception, AcknowledgesAndDeliversEachMessageOnce) {
  version = 2;
  set_loss_rate(0);
  StdoutCapture capture;
  FakePeer client = FakePeer::client();
  ASSERT_EQ(brel_socket(SERVER), 0);
  make_established(0, kLocalPort, kLocalPort);

  struct Step {
    uint32_t seq;
    std::string payload;
    bool delivered;
  };
  const Step steps[] = {{0, "abc", true}, {0, "abc", false}, {1, "def", true}};
  std::string delivered;
  for (const Step& step : steps) {
    client.inject(pdu_bytes(kLocalPort, kLocalPort, step.seq, BREL_NO_NUMBER, 0,
                            0, 0, step.payload));
    client.expect(
        pdu_bytes(kLocalPort, kLocalPort, BREL_NO_NUMBER, step.seq, 0, 1, 0));
    if (step.delivered) {
      char area[100];
      int n = brel_recv(0, area, sizeof area);
      delivered += std::string(area, n > 0 ? n : 0) + "|";
    }
  }
  // Had the repeated copy been queued, the second receive would give "abc".
  EXPECT_EQ(delivered, "abc|def|");
  Lines reception = {"[BREL-CORE] Demarrage du thread de reception reseau...",
                     "je vais recv",
                     "j'ai recv",
                     "PDU data recu ",
                     "data in the buffer",
                     "je vais recv",
                     "j'ai recv",
                     "PDU data recu (Doublon)",
                     "je vais recv",
                     "j'ai recv",
                     "PDU data recu "};
  Lines got = capture.lines();
  EXPECT_TRUE(has_subsequence(got, reception)) << show(got);
}

}  // namespace
