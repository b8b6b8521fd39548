// The three-way handshake from both ends: brel_connect against a scripted
// server, and on the server the answer to a SYN, the SYN-ACK resender thread
// and brel_accept's wait for the ACK.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/brel_core.hpp"
#include "brel_internal.hpp"
#include "support/expected_trace.hpp"
#include "support/fake_peer.hpp"
#include "support/peer_script.hpp"
#include "support/socket_preset.hpp"
#include "support/stdout_capture.hpp"

namespace {

using std::chrono::milliseconds;

constexpr uint16_t kPort = 1234;
constexpr int kSock = 0;
const brel_sock_addr kServerAddr{"localhost", BREL_LOCALHOST_SIZE, kPort};

// ---------------------------------------------------------------------------
// Client side: a client-mode core, the fake server on its peer port. The
// socket is never bound, so its PDUs leave from port 0.
// ---------------------------------------------------------------------------

const Bytes kSyn = pdu_bytes(0, kPort, 0, BREL_NO_NUMBER, 1, 0);
Bytes syn_ack_to_client(uint32_t seq) {
  return pdu_bytes(kPort, 0, seq, 0, 1, 1);
}
Bytes ack_from_client(uint32_t ack_num) {
  return pdu_bytes(0, kPort, BREL_NO_NUMBER, ack_num, 0, 1);
}

const char kSynAgain[] = "SYN ACK pas encore recu, envoi d'un doublon du syn";
const char kGoodSynAck[] = "Bon PDU SYN ACK recu ";
const char kNotSynAck[] = "Le pdu recu n'est pas un SYN ACK";

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    timeout = 1;
    debug = 1;
    set_loss_rate(0);
    ASSERT_EQ(brel_socket(CLIENT), kSock);
    // Left-overs that brel_connect must reset (NoSeqLoc) or keep (NoSeqDist).
    preset_bits(kSock, 1, 5);
  }

  FakePeer server_ = FakePeer::server();
};

// Levels 2 and 3 have no handshake.
class ConnectWithoutHandshake : public Connect,
                                public ::testing::WithParamInterface<int> {};

TEST_P(ConnectWithoutHandshake, ConnectsAtOnceWithoutSending) {
  version = static_cast<int8_t>(GetParam());
  StdoutCapture out;
  int result = brel_connect(kSock, kServerAddr);
  out.stop();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out.lines(),
            socket_block("État du socket aprés l'établissement de la "
                         "connection :",
                         {0, "ESTABLISHED", "", 0, "localhost", kPort, 0, 5}));
  EXPECT_EQ(sock_state(kSock), ESTABLISHED);
  const brel_sock_addr& dist = tab_sockets[kSock].dist_addr;
  EXPECT_EQ(dist.ip_addr, kServerAddr.ip_addr);
  EXPECT_EQ(dist.ip_addr_size, 10);
  EXPECT_EQ(dist.port, kPort);
  // A connect without handshake is over when it returns: anything sent is
  // here already.
  server_.expect_nothing(milliseconds(100));
}

INSTANTIATE_TEST_SUITE_P(Levels, ConnectWithoutHandshake,
                         ::testing::Values(2, 3), [](const auto& info) {
                           return "Level" + std::to_string(info.param);
                         });

struct HandshakeCase {
  const char* name;
  std::vector<Step> steps;  // the fake server's script
  Lines verdicts;           // brel_connect's own lines, in order
  int no_seq_dist;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class ConnectLevel4 : public Connect,
                      public ::testing::WithParamInterface<HandshakeCase> {};

const HandshakeCase kHandshakes[] = {
    {"ResendsTheSynAfterAnEmptyPoll",
     {{kSyn, {}}, {kSyn, {syn_ack_to_client(1)}}, {ack_from_client(1), {}}},
     {kSynAgain, kGoodSynAck},
     1},
    // A seq_num that is no bit is refused and answered with nothing: the
    // next datagram the server gets is the ACK of the SYN-ACK that counts.
    {"RefusesSynAcksWhoseNumberIsNoBit",
     {{kSyn,
       {syn_ack_to_client(257), syn_ack_to_client(BREL_NO_NUMBER),
        syn_ack_to_client(0)}},
      {ack_from_client(0), {}}},
     {kNotSynAck, kNotSynAck, kGoodSynAck},
     0},
    // A SYN without ack is dropped and answers nothing, not even a new SYN;
    // every SYN-ACK queued is answered before an empty poll ends the call.
    {"AnswersEverySynAckAndDropsOtherPdus",
     {{kSyn,
       {pdu_bytes(kPort, 0, 0, BREL_NO_NUMBER, 1, 0), syn_ack_to_client(1),
        syn_ack_to_client(1)}},
      {ack_from_client(1), {}},
      {ack_from_client(1), {}}},
     {kNotSynAck, kGoodSynAck, kGoodSynAck},
     1},
};

TEST_P(ConnectLevel4, SendsTheSynAndAcksEverySynAck) {
  const HandshakeCase& c = GetParam();
  version = 4;
  StdoutCapture out;
  std::thread peer = play(server_, c.steps, out);
  int result = brel_connect(kSock, kServerAddr);
  peer.join();
  out.stop();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(only(out.lines(), {kSynAgain, kGoodSynAck, kNotSynAck}),
            c.verdicts);
  EXPECT_EQ(sock_state(kSock), ESTABLISHED);
  EXPECT_EQ(tab_sockets[kSock].NoSeqDist, c.no_seq_dist);
  EXPECT_EQ(tab_sockets[kSock].NoSeqLoc, 0);
  server_.expect_nothing(milliseconds(100));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectLevel4, ::testing::ValuesIn(kHandshakes),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Server side: a server-mode core with socket 0 bound to port 1234, the fake
// client on its peer port.
// ---------------------------------------------------------------------------

Bytes syn_from_client(uint16_t source, uint32_t seq) {
  return pdu_bytes(source, kPort, seq, BREL_NO_NUMBER, 1, 0);
}
Bytes syn_ack_from_server(uint16_t dest, uint32_t ack_num) {
  return pdu_bytes(kPort, dest, 0, ack_num, 1, 1);
}
const Bytes kClientAck = ack_from_client(0);

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    timeout = 1;
    debug = 1;
    version = 4;
    set_loss_rate(0);
    ASSERT_EQ(brel_socket(SERVER), kSock);
    ASSERT_EQ(brel_bind(kSock, kServerAddr), 0);
  }

  FakePeer client_ = FakePeer::client();
};

// Sends the SYN until a SYN-ACK comes back, and checks that one: a SYN that
// reaches the socket before brel_accept has made it ACCEPTING is not answered,
// and like a real client the fake sends it again after an empty wait.
void open_handshake(FakePeer& client, const Bytes& syn, const Bytes& syn_ack,
                    StdoutCapture& out) {
  std::optional<Bytes> got;
  for (int attempt = 0; attempt < 5 && !got; ++attempt) {
    client.inject(syn);
    got = client.receive(milliseconds(1500));
  }
  if (got) {
    EXPECT_EQ(*got, syn_ack) << describe(*got);
  } else {
    ADD_FAILURE() << "no SYN-ACK";
  }
  stop_if_failed(out);
}

TEST_F(Server, RepeatsTheSynAckUntilTheAckThenFallsSilent) {
  const Bytes syn_ack = syn_ack_from_server(0, 0);
  StdoutCapture out;
  int result = -1;
  std::thread acceptor([&] { result = brel_accept(kSock, nullptr); });
  open_handshake(client_, syn_from_client(0, 0), syn_ack, out);
  // The resender's first copy, then one copy per pass.
  client_.expect(syn_ack);
  client_.expect(syn_ack);
  // A repeated SYN (with the other bit, to show it is not taken up) is not
  // answered by a SYN-ACK of its own.
  client_.inject(syn_from_client(0, 1));
  client_.expect(syn_ack);
  stop_if_failed(out);
  client_.inject(kClientAck);
  acceptor.join();
  client_.expect_nothing(milliseconds(1500));
  std::string text = out.text();
  out.stop();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(
      only(split_lines(text),
           {"[BREL] Appel de la fonction: process_syn_pdu",
            "Doublon PDU SYN recu", "PDU ACK recu ", "Connexion établie"}),
      (Lines{"[BREL] Appel de la fonction: process_syn_pdu",
             "Doublon PDU SYN recu", "PDU ACK recu ", "Connexion établie"}));
  EXPECT_NE(text.find("!Destruction du TESA!"), std::string::npos);
  enhanced_socket s = socket_snapshot(kSock);
  EXPECT_EQ(s.socket.state, ESTABLISHED);
  EXPECT_EQ(s.NoSeqDist, 0);
  EXPECT_EQ(s.NoSeqLoc, 0);
  EXPECT_STREQ(s.dist_addr.ip_addr, "localhost");
  EXPECT_EQ(s.dist_addr.ip_addr_size, 10);
  EXPECT_EQ(s.dist_addr.port, 0);
}

struct SynCase {
  const char* name;
  uint16_t source;
  uint32_t seq;
  int no_seq_dist;  // the bit seq holds
  uint32_t ack_num;
};

void PrintTo(const SynCase& c, std::ostream* os) { *os << c.name; }

class ServerSyn : public Server,
                  public ::testing::WithParamInterface<SynCase> {};

const SynCase kSyns[] = {
    {"Seq0", 7, 0, 0, 0},
    {"Seq1", 4321, 1, 1, 1},
};

TEST_P(ServerSyn, AnswersWithTheBitOfTheSeq) {
  const SynCase& c = GetParam();
  StdoutCapture out;
  // No ACK will come: brel_accept waits for as long as the process lives.
  std::thread([] { brel_accept(kSock, nullptr); }).detach();
  open_handshake(client_, syn_from_client(c.source, c.seq),
                 syn_ack_from_server(c.source, c.ack_num), out);
  out.stop();
  enhanced_socket s = socket_snapshot(kSock);
  EXPECT_EQ(s.socket.state, SYN_RECEIVED);
  EXPECT_EQ(s.NoSeqDist, c.no_seq_dist);
  EXPECT_EQ(s.NoSeqLoc, 0);
  EXPECT_EQ(s.dist_addr.port, c.source);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerSyn, ::testing::ValuesIn(kSyns),
                         [](const auto& info) { return info.param.name; });

class Accept : public Server, public ::testing::WithParamInterface<bool> {};

// With the parameter true the ACK is processed while brel_accept is held
// between its first test and its wait. The test takes mutex before
// brel_accept starts, so brel_accept, once it has found the socket not yet
// ESTABLISHED, stops at mutex. The test then hands the ACK to the dispatcher
// itself (mutex is made recursive for that) and only then lets go: the
// broadcast has come and gone before brel_accept can wait, and only a test
// made under mutex lets it return.
TEST_P(Accept, Level4ReturnsOnlyOnceTheAckIsProcessed) {
  const bool ack_while_held = GetParam();
  char ignored_text[] = "x";
  brel_sock_addr ignored{ignored_text, 2, 77};
  if (ack_while_held) {
    pthread_mutexattr_t recursive;
    pthread_mutexattr_init(&recursive);
    pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
    ASSERT_EQ(pthread_mutex_init(&mutex, &recursive), 0);
    ASSERT_EQ(pthread_mutex_lock(&mutex), 0);
  }
  StdoutCapture out;
  std::atomic<bool> returned{false};
  int result = -1;
  std::thread acceptor([&] {
    result = brel_accept(kSock, &ignored);
    returned = true;
  });
  open_handshake(client_, syn_from_client(0, 0), syn_ack_from_server(0, 0),
                 out);
  if (!ack_while_held) {
    client_.inject(kClientAck);
  } else {
    // The resender's first copy, then that of its next pass: a second in
    // which brel_accept reaches mutex.
    client_.expect(syn_ack_from_server(0, 0));
    client_.expect(syn_ack_from_server(0, 0));
    stop_if_failed(out);
    EXPECT_FALSE(returned.load());
    brel_pdu ack{};
    ack.header = {0, kPort, BREL_NO_NUMBER, 0, 0, 1, 0};
    process_received_PDU(ack,
                         brel_sock_addr{"localhost", BREL_LOCALHOST_SIZE, 0});
    ASSERT_EQ(pthread_mutex_unlock(&mutex), 0);
  }
  acceptor.join();
  Lines lines = out.lines();
  out.stop();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(sock_state(kSock), ESTABLISHED);
  auto ack = std::find(lines.begin(), lines.end(), "PDU ACK recu ");
  auto done = std::find(lines.begin(), lines.end(),
                        "État du socket aprés la connection :");
  ASSERT_NE(ack, lines.end());
  ASSERT_NE(done, lines.end());
  EXPECT_LT(ack, done) << "brel_accept returned before the ACK";
  // The reception thread may write its own lines inside the block.
  auto shown = std::find_if(done, lines.end(), [](const std::string& l) {
    return l.starts_with("Socket Protocol State: ");
  });
  ASSERT_NE(shown, lines.end());
  EXPECT_EQ(*shown, "Socket Protocol State: ESTABLISHED");
  EXPECT_EQ(ignored.ip_addr, ignored_text);
  EXPECT_EQ(ignored.ip_addr_size, 2);
  EXPECT_EQ(ignored.port, 77);
}

INSTANTIATE_TEST_SUITE_P(Cases, Accept, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "AckWhileHeldBeforeItsWait"
                                             : "AckFromThePeer";
                         });

// Levels 2 and 3 have no handshake.
class AcceptWithoutHandshake : public Server,
                               public ::testing::WithParamInterface<int> {};

TEST_P(AcceptWithoutHandshake, ReturnsAtOnceWithBothBitsZero) {
  version = static_cast<int8_t>(GetParam());
  preset_bits(kSock, 1, 1);
  StdoutCapture out;
  int result = brel_accept(kSock, nullptr);
  Lines lines = out.lines();
  out.stop();
  // The reception thread may still be writing its start-up lines.
  std::erase_if(lines, [](const std::string& l) {
    return l == "[BREL-CORE] Demarrage du thread de reception reseau..." ||
           l == "je vais recv";
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(
      lines,
      join(
          {{"[BREL] Appel de la fonction: brel_accept"},
           socket_block("état du socket en attendant l'établissement de "
                        "connection",
                        {0, "ACCEPTING", "localhost", kPort, "", 0, 1, 1}),
           socket_block("État du socket aprés la connection :",
                        {0, "ESTABLISHED", "localhost", kPort, "", 0, 0, 0})}));
  EXPECT_EQ(sock_state(kSock), ESTABLISHED);
}

INSTANTIATE_TEST_SUITE_P(Levels, AcceptWithoutHandshake,
                         ::testing::Values(2, 3), [](const auto& info) {
                           return "Level" + std::to_string(info.param);
                         });

}  // namespace
