// Start-up of the link core: port roles, the peer endpoint, the reception
// thread of a server, and what a failed or repeated start-up does.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/brel_core_internal.hpp"
#include "brel_internal.hpp"
#include "support/fake_peer.hpp"
#include "support/stdout_capture.hpp"

namespace {

const std::string kStartLine =
    "[BREL-CORE] Demarrage du thread de reception reseau...";

int thread_count() {
  DIR* dir = opendir("/proc/self/task");
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// A thread that waits until the test ends. Started before the first count,
// it makes a runtime start its own helper threads (the thread sanitizer has
// one) before the count, and unlike a joined thread it cannot still be
// leaving /proc while the threads are counted.
class ParkedThread {
 public:
  ParkedThread() : thread_([f = release_.get_future()] { f.wait(); }) {}
  ~ParkedThread() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

sockaddr_in local_endpoint() {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(sys_socket, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Checks that sys_socket is bound to 127.0.0.1:port and sends to
// 127.0.0.1:peer.
void expect_roles(uint16_t port, uint16_t peer) {
  sockaddr_in local = local_endpoint();
  EXPECT_EQ(local.sin_family, AF_INET);
  EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(local.sin_port), port);
  EXPECT_EQ(remote_addr.sin_family, AF_INET);
  EXPECT_EQ(ntohl(remote_addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(remote_addr.sin_port), peer);
}

std::string take(int capacity = 64) {
  std::string area(capacity, '\0');
  int n = app_buffer_get({area.data(), capacity});
  return area.substr(0, n < 0 ? 0 : n);
}

bool queue_empty() {
  pthread_mutex_lock(&lock);
  bool empty = TAILQ_EMPTY(&app_buffer_head);
  pthread_mutex_unlock(&lock);
  return empty;
}

void put(std::string s) {
  app_buffer_put({s.data(), static_cast<int32_t>(s.size())});
}

// Shows who takes a datagram off the socket. A server's reception thread does
// (at level 1 the dispatcher queues every payload, so the queue hands it
// over); a client has no such thread, so the datagram waits for IP_recv.
void expect_receiver(bool server) {
  if (server) {
    FakePeer client = FakePeer::client();
    client.inject(pdu_bytes(1, 1234, 0, 0, 0, 0, 0, "ping"));
    EXPECT_EQ(take(), "ping");
    return;
  }
  FakePeer srv = FakePeer::server();
  srv.inject(pdu_bytes(1, 1234, 0, 0, 0, 0, 0, "ping"));
  char area[16];
  brel_pdu pdu{{}, {area, sizeof area}};
  EXPECT_EQ(IP_recv(&pdu, nullptr, 1000), 4);
  EXPECT_EQ(std::string(area, 4), "ping");
}

struct Roles {
  const char* name;
  start_mode mode;
  uint16_t port;
  uint16_t peer;
  bool server;
};

const Roles kRoles[] = {
    {"Server", SERVER, BREL_SERVER_UDP_PORT, BREL_CLIENT_UDP_PORT, true},
    {"Client", CLIENT, BREL_CLIENT_UDP_PORT, BREL_SERVER_UDP_PORT, false},
};

void PrintTo(const Roles& r, std::ostream* os) { *os << r.name; }

// A core about to start in a test's own process: level 1, quiet, with the
// engine's dispatcher registered as brel_socket would.
template <typename Case>
class CoreAboutToStart : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    version = 1;
    debug = 0;
    set_dispatcher(process_received_PDU);  // as brel_socket does
  }
};

class CoreStartUp : public CoreAboutToStart<Roles> {};

// Only a server's start-up empties the queue, and only a server starts the
// reception thread.
TEST_P(CoreStartUp, TakesTheRolesOfItsMode) {
  const Roles& r = GetParam();
  put("stale");
  ParkedThread parked;
  const int threads = thread_count();
  StdoutCapture out;
  ASSERT_EQ(initialize_components(r.mode), 1);
  const int threads_after = thread_count();
  const bool emptied = queue_empty();
  const std::string stale = emptied ? "" : take();
  expect_receiver(r.server);
  std::vector<std::string> lines = out.lines();
  out.stop();

  EXPECT_EQ(initialized, 1);
  expect_roles(r.port, r.peer);
  EXPECT_EQ(threads_after, threads + (r.server ? 1 : 0));
  EXPECT_EQ(emptied, r.server);
  EXPECT_EQ(stale, r.server ? "" : "stale");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kStartLine),
            r.server ? 1 : 0);
}

// A later start-up, whatever its mode, returns 1 and keeps the socket, the
// roles, the threads and the queue of the first.
TEST_P(CoreStartUp, LaterStartUpChangesNothing) {
  const Roles& r = GetParam();
  ASSERT_EQ(initialize_components(r.mode), 1);
  const int fd = sys_socket;
  ParkedThread parked;
  const int threads = thread_count();
  put("kept");
  EXPECT_EQ(initialize_components(r.server ? CLIENT : SERVER), 1);
  EXPECT_EQ(sys_socket, fd);
  expect_roles(r.port, r.peer);
  EXPECT_EQ(thread_count(), threads);
  ASSERT_FALSE(queue_empty());
  EXPECT_EQ(take(), "kept");
  expect_receiver(r.server);
}

// With the port held by another socket the start-up fails and leaves the core
// stopped (the server has not recorded its peer yet, the client has); once
// the port is free a new start-up succeeds with exactly one reception thread.
TEST_P(CoreStartUp, HeldPortFailsThenStartUpSucceeds) {
  const Roles& r = GetParam();
  ParkedThread parked;
  const int threads = thread_count();
  auto holder = std::make_unique<FakePeer>(r.port, r.peer);
  StdoutCapture out;
  const int failed = initialize_components(r.mode);
  const int state_after_failure = initialized;
  const int threads_after_failure = thread_count();
  const uint16_t peer_after_failure = ntohs(remote_addr.sin_port);
  char area[4] = "abc";
  const int send_after_failure =
      IP_send({{1, 1234, 0, 0, 0, 0, 0}, {area, 3}}, {});
  holder.reset();
  const int started = initialize_components(r.mode);
  const int threads_after_start = thread_count();
  if (started == 1) expect_receiver(r.server);
  std::vector<std::string> lines = out.lines();
  out.stop();

  EXPECT_EQ(failed, -1);
  EXPECT_EQ(state_after_failure, -1);
  EXPECT_EQ(threads_after_failure, threads);
  EXPECT_EQ(peer_after_failure, r.server ? 0 : r.peer);
  EXPECT_EQ(send_after_failure, -1);
  ASSERT_EQ(started, 1);
  expect_roles(r.port, r.peer);
  EXPECT_EQ(threads_after_start, threads + (r.server ? 1 : 0));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kStartLine),
            r.server ? 1 : 0);
}

// Started with standard input and error closed (standard output is the
// test's report), the core keeps its socket off descriptors 0 to 2: the
// descriptors stay closed, and the socket is not handed to a program the
// process runs.
TEST_P(CoreStartUp, SocketStaysAboveTheStandardDescriptors) {
  const Roles& r = GetParam();
  const int saved_in = dup(STDIN_FILENO);
  const int saved_err = dup(STDERR_FILENO);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_err, 0);
  close(STDIN_FILENO);
  close(STDERR_FILENO);
  const int started = initialize_components(r.mode);
  const bool in_free = fcntl(STDIN_FILENO, F_GETFD) == -1;
  const bool err_free = fcntl(STDERR_FILENO, F_GETFD) == -1;
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_in);
  close(saved_err);

  ASSERT_EQ(started, 1);
  EXPECT_GT(sys_socket, STDERR_FILENO);
  EXPECT_TRUE(in_free);
  EXPECT_TRUE(err_free);
  EXPECT_EQ(fcntl(sys_socket, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  expect_roles(r.port, r.peer);
  expect_receiver(r.server);
}

INSTANTIATE_TEST_SUITE_P(Modes, CoreStartUp, ::testing::ValuesIn(kRoles),
                         [](const auto& info) { return info.param.name; });

// One standard descriptor closed at a time: the socket would take exactly
// that one, the lowest free.
struct ClosedCase {
  const char* name;
  start_mode mode;
  int closed;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

const ClosedCase kClosed[] = {
    {"ServerStdinOnly", SERVER, STDIN_FILENO},
    {"ClientStdinOnly", CLIENT, STDIN_FILENO},
    {"ServerStderrOnly", SERVER, STDERR_FILENO},
    {"ClientStderrOnly", CLIENT, STDERR_FILENO},
    // A client has no other thread that could write while standard output
    // is closed.
    {"ClientStdoutOnly", CLIENT, STDOUT_FILENO},
};

class OneStandardDescriptorClosed : public CoreAboutToStart<ClosedCase> {};

TEST_P(OneStandardDescriptorClosed, SocketDoesNotTakeIt) {
  const ClosedCase& c = GetParam();
  fflush(stdout);
  const int saved = dup(c.closed);
  ASSERT_GE(saved, 0);
  close(c.closed);
  const int started = initialize_components(c.mode);
  const bool still_free = fcntl(c.closed, F_GETFD) == -1;
  dup2(saved, c.closed);
  close(saved);

  ASSERT_EQ(started, 1);
  EXPECT_GT(sys_socket, STDERR_FILENO);
  EXPECT_TRUE(still_free);
  expect_roles(c.mode == SERVER ? BREL_SERVER_UDP_PORT : BREL_CLIENT_UDP_PORT,
               c.mode == SERVER ? BREL_CLIENT_UDP_PORT : BREL_SERVER_UDP_PORT);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, OneStandardDescriptorClosed,
                         ::testing::ValuesIn(kClosed),
                         [](const auto& info) { return info.param.name; });

}  // namespace
