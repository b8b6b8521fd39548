// Races on the socket table: a fake peer hands SYNs to the dispatcher, as the
// reception thread would, while brel_accept opens the socket (level 2) or the
// handshake runs (level 4). Every round must end with the socket ESTABLISHED
// and the bits that the open sets. Run in the ThreadSanitizer tree, the same
// rounds also show every shared field read and written through the table's
// accessors. The core runs in client mode, so the fake peer's thread is the
// only one that dispatches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <semaphore>
#include <string>
#include <thread>

#include "api/brel_core.hpp"
#include "brel_internal.hpp"
#include "support/socket_preset.hpp"

namespace {

constexpr uint16_t kPort = 1234;
constexpr uint16_t kClientPort = 4321;
constexpr int kSock = 0;

// Standard output goes to /dev/null while the rounds run: the traces of
// thousands of rounds are not what is checked.
class Silenced {
 public:
  Silenced() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~Silenced() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

brel_pdu pdu_of(uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack) {
  brel_pdu pdu{};
  set_brel_pdu(&pdu, kClientPort, kPort, seq, ack_num, syn, ack, 0, nullptr, 0);
  return pdu;
}

const brel_sock_addr kFrom{"localhost", BREL_LOCALHOST_SIZE, kClientPort};

// The fake peer: for each round it is let go, hands SYNs with seq_num seq to
// the dispatcher (and at level 4 the ACK once the SYN has been taken) until
// the round's open has returned, then reports that it has stopped. A SYN to a
// connected socket is data: at level 4 the SYNs stop with the ACK, so that
// none is taken as new data once the handshake is over.
class Flooder {
 public:
  Flooder(bool handshake, uint32_t seq)
      : handshake_(handshake), seq_(seq), thread_([this] { run(); }) {}
  ~Flooder() {
    quit_ = true;
    go_.release();
    thread_.join();
  }

  void start_round() {
    opened_ = false;
    go_.release();
  }
  // Called once the open has returned; waits until no dispatch is under way.
  void end_round() {
    opened_ = true;
    opened_.notify_one();
    stopped_.acquire();
  }

 private:
  void run() {
    for (;;) {
      go_.acquire();
      if (quit_) return;
      bool acked = false;
      while (!opened_ && !acked) {
        process_received_PDU(pdu_of(seq_, BREL_NO_NUMBER, 1, 0), kFrom);
        if (handshake_ && sock_state(kSock) == SYN_RECEIVED) {
          process_received_PDU(pdu_of(BREL_NO_NUMBER, 0, 0, 1), kFrom);
          acked = sock_state(kSock) == ESTABLISHED;
        }
      }
      opened_.wait(false);
      stopped_.release();
    }
  }

  const bool handshake_;
  const uint32_t seq_;
  std::atomic<bool> opened_{false};
  std::atomic<bool> quit_{false};
  std::binary_semaphore go_{0};
  std::binary_semaphore stopped_{0};
  std::thread thread_;
};

struct RaceCase {
  const char* name;
  int level;
  int rounds;
  int8_t seq_dist;   // what the open leaves in NoSeqDist
  uint32_t syn_seq;  // seq_num of the peer's SYNs
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

const RaceCase kRaces[] = {
    // brel_accept sets both bits to 0; a SYN must never start a handshake.
    // With seq_num 1 a SYN to the connected socket is repeated data once
    // brel_accept has written the bits, so it changes nothing.
    {"Level2AcceptAgainstSyns", 2, 20000, 0, 1},
    // The SYN sets NoSeqDist from its seq_num: 0, where every round leaves 1.
    {"Level4HandshakeAgainstSyns", 4, 1000, 0, 0},
};

class SocketRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(SocketRace, EveryOpenEndsEstablishedWithItsBits) {
  const RaceCase& c = GetParam();
  timeout = 1;
  sleep_unit_us = 1000;  // a resender passes every millisecond
  set_loss_rate(0);
  debug = 1;  // the traces widen the windows in which the threads meet
  version = static_cast<int8_t>(c.level);
  {
    Silenced quiet;
    ASSERT_EQ(brel_socket(CLIENT), kSock);
    ASSERT_EQ(brel_bind(kSock, {"localhost", BREL_LOCALHOST_SIZE, kPort}), 0);
  }
  Flooder peer(c.level >= 4, c.syn_seq);
  int broken = 0;
  enhanced_socket first_broken{};
  {
    Silenced quiet;
    for (int round = 0; round < c.rounds && broken == 0; ++round) {
      peer.start_round();
      int result = brel_accept(kSock, nullptr);
      peer.end_round();
      enhanced_socket s = socket_snapshot(kSock);
      bool right = result == 0 && s.socket.state == ESTABLISHED &&
                   s.NoSeqLoc == 0 && s.NoSeqDist == c.seq_dist;
      if (c.level >= 4) right = right && s.dist_addr.port == kClientPort;
      if (!right) {
        ++broken;
        first_broken = s;
      }
      // Both bits set again, so that the next open must write them.
      preset_bits(kSock, 1, 1);
    }
  }
  EXPECT_EQ(broken, 0) << "a broken socket: state " << first_broken.socket.state
                       << ", NoSeqLoc " << int{first_broken.NoSeqLoc}
                       << ", NoSeqDist " << int{first_broken.NoSeqDist};
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketRace, ::testing::ValuesIn(kRaces),
                         [](const auto& info) { return info.param.name; });

}  // namespace
