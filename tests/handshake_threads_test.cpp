// The server's handshake where it meets other threads: a SYN-ACK resender
// that cannot start, and the lock the dispatcher holds while the handshake's
// ACK makes the socket ESTABLISHED. pthread_create and pthread_mutex_lock are
// wrapped at link time: the first refuses to start a resender when a test
// asks it to, the second tells the test when a thread reaches `mutex`.
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "api/brel_core.hpp"
#include "api/link.hpp"
#include "brel_internal.hpp"
#include "support/expected_trace.hpp"
#include "support/fake_peer.hpp"
#include "support/peer_script.hpp"
#include "support/socket_preset.hpp"
#include "support/stdout_capture.hpp"

namespace {

std::atomic<bool> g_refuse_resender{false};
// Posted at every refused start, after the SYN-ACK has been sent.
sem_t g_refused;
// Posted whenever a thread other than the test's own reaches `mutex`.
sem_t g_at_mutex;
std::atomic<bool> g_watch_mutex{false};
pthread_t g_test_thread;

struct Semaphores {
  Semaphores() {
    sem_init(&g_refused, 0, 0);
    sem_init(&g_at_mutex, 0, 0);
    g_test_thread = pthread_self();
  }
} g_semaphores;

}  // namespace

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*,
                                     void* (*)(void*), void*);
extern "C" int __real_pthread_mutex_lock(pthread_mutex_t*);

extern "C" int __wrap_pthread_create(pthread_t* thread,
                                     const pthread_attr_t* attr,
                                     void* (*entry)(void*), void* arg) {
  if (entry == attente_ack && g_refuse_resender) {
    // The SYN-ACK before this start has been sent (or lost).
    sem_post(&g_refused);
    return EAGAIN;
  }
  return __real_pthread_create(thread, attr, entry, arg);
}

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
  if (m == &mutex && g_watch_mutex &&
      !pthread_equal(pthread_self(), g_test_thread)) {
    sem_post(&g_at_mutex);
  }
  return __real_pthread_mutex_lock(m);
}

namespace {

using std::chrono::milliseconds;

constexpr uint16_t kPort = 1234;
constexpr int kSock = 0;
const brel_sock_addr kServerAddr{"localhost", BREL_LOCALHOST_SIZE, kPort};

const char kDropLine[] = "[BREL-CORE] Perte du paquet";
const Bytes kSyn = pdu_bytes(0, kPort, 0, BREL_NO_NUMBER, 1, 0);
const Bytes kSynAck = pdu_bytes(kPort, 0, 0, 0, 1, 1);
const Bytes kAck = pdu_bytes(0, kPort, BREL_NO_NUMBER, 0, 0, 1);
const Bytes kFirstData = pdu_bytes(0, kPort, 0, BREL_NO_NUMBER, 0, 0, 0, "x");
const Bytes kFirstDataAck = pdu_bytes(kPort, 0, BREL_NO_NUMBER, 0, 0, 1);

// Waits for sem; a failure after `seconds` (something that never comes
// would otherwise hang the test).
bool wait_for(sem_t& sem, int seconds) {
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += seconds;
  while (sem_timedwait(&sem, &until) == -1) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A level-4 server whose resender threads cannot start, and the fake client.
class ResenderRefused : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    timeout = 1;
    debug = 1;
    version = 4;
    // The first SYN-ACK is lost, the one that comes right before the refused
    // start; nothing else is. Set before the core starts.
    first_lost_ = GetParam();
    set_loss_rate(0);
    std::string error;
    if (first_lost_) {
      ASSERT_TRUE(link_script("drop synack#1", &error)) << error;
    }
    g_refuse_resender = true;
    ASSERT_EQ(brel_socket(SERVER), kSock);
    ASSERT_EQ(brel_bind(kSock, kServerAddr), 0);
  }

  bool first_lost_ = false;
  FakePeer client_ = FakePeer::client();
};

TEST_P(ResenderRefused, HandshakeStillCompletes) {
  StdoutCapture out;
  sem_t accepted;
  sem_init(&accepted, 0, 0);
  int result = -1;
  g_watch_mutex = true;
  std::thread acceptor([&] {
    result = brel_accept(kSock, nullptr);
    sem_post(&accepted);
  });
  // brel_accept has made the socket ACCEPTING once it reaches `mutex`.
  ASSERT_TRUE(wait_for(g_at_mutex, 10));
  client_.inject(kSyn);
  if (first_lost_) {
    ASSERT_TRUE(wait_for(g_refused, 10));
    // The client found nothing and sends its SYN again; with no resender the
    // server answers it.
    client_.inject(kSyn);
  }
  client_.expect(kSynAck);
  stop_if_failed(out);
  client_.inject(kAck);
  if (!wait_for(accepted, 10)) {
    ADD_FAILURE() << "brel_accept did not return after the ACK";
    stop_if_failed(out);
  }
  acceptor.join();
  g_watch_mutex = false;
  // brel_accept may return before the reception thread has written the
  // lines that follow its broadcast: the acknowledgement of a first message
  // shows that the thread has gone through them and read the next datagram.
  client_.inject(kFirstData);
  client_.expect(kFirstDataAck);
  Lines lines = out.lines();
  out.stop();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(sock_state(kSock), ESTABLISHED);
  Lines verdicts = {"creation du thread TESA impossible", "PDU ACK recu ",
                    "Connexion établie"};
  if (first_lost_) {
    verdicts = {kDropLine, "creation du thread TESA impossible",
                "Doublon PDU SYN recu", "PDU ACK recu ", "Connexion établie"};
  }
  EXPECT_EQ(only(lines, {kDropLine, "creation du thread TESA impossible",
                         "Doublon PDU SYN recu", "PDU ACK recu ",
                         "Connexion établie", "PDU inattendu recu :"}),
            verdicts);
  // The one SYN-ACK asked for and the acknowledgement, nothing more.
  client_.expect_nothing(milliseconds(200));
}

INSTANTIATE_TEST_SUITE_P(Cases, ResenderRefused, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "FirstSynAckLost" : "NoLoss";
                         });

// The dispatcher makes the socket ESTABLISHED only while it holds `mutex`:
// with the lock held here, the handshake's ACK handed over on another thread
// leaves the socket SYN_RECEIVED until the lock is let go.
TEST(HandshakeAck, SetsEstablishedOnlyUnderTheLock) {
  timeout = 1;
  debug = 1;
  version = 4;
  set_loss_rate(0);
  {
    StdoutCapture quiet;
    ASSERT_EQ(brel_socket(CLIENT), kSock);
  }
  preset_socket(kSock, SYN_RECEIVED, kPort, 0);
  StdoutCapture out;
  ASSERT_EQ(pthread_mutex_lock(&mutex), 0);
  g_watch_mutex = true;
  std::thread dispatcher([] {
    brel_pdu ack{};
    set_brel_pdu(&ack, 0, kPort, BREL_NO_NUMBER, 0, 0, 1, 0, nullptr, 0);
    process_received_PDU(ack, {"localhost", BREL_LOCALHOST_SIZE, 0});
    // Also wakes the test when the dispatcher never took the lock.
    sem_post(&g_at_mutex);
  });
  ASSERT_TRUE(wait_for(g_at_mutex, 10));
  EXPECT_EQ(sock_state(kSock), SYN_RECEIVED)
      << "ESTABLISHED while another thread holds mutex";
  ASSERT_EQ(pthread_mutex_unlock(&mutex), 0);
  dispatcher.join();
  g_watch_mutex = false;
  Lines lines = out.lines();
  out.stop();
  EXPECT_EQ(sock_state(kSock), ESTABLISHED);
  EXPECT_EQ(only(lines, {"PDU ACK recu ", "Connexion établie"}),
            (Lines{"PDU ACK recu ", "Connexion établie"}));
}

}  // namespace
