// Why a start-up of the core failed: each cause (the port held, no
// descriptor left, the reception thread refused) makes brel_socket give -1
// and brel_socket_failure name that step with the system's error text, the
// line the programs print on standard error. Linked with
// --wrap=pthread_create, so that a test can refuse the core its thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "api/brel_core.hpp"
#include "brel_internal.hpp"
#include "support/fake_peer.hpp"
#include "support/stdout_capture.hpp"

namespace {
std::atomic<bool> refuse_threads{false};
}  // namespace

extern "C" int __real_pthread_create(pthread_t* thread,
                                     const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg);

// As when the system has no room for another thread.
extern "C" int __wrap_pthread_create(pthread_t* thread,
                                     const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg) {
  if (refuse_threads) return EAGAIN;
  return __real_pthread_create(thread, attr, start, arg);
}

namespace {

enum class Cause { kPortHeld, kNoDescriptor, kNoThread };

struct FailureCase {
  const char* name;
  start_mode mode;
  Cause cause;
  std::string line;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::string because(const char* step, int err) {
  return std::string(step) + ": " + strerror(err);
}

const FailureCase kFailures[] = {
    {"ServerPortHeld", SERVER, Cause::kPortHeld,
     because("bind UDP port 13487", EADDRINUSE)},
    {"ClientPortHeld", CLIENT, Cause::kPortHeld,
     because("bind UDP port 13488", EADDRINUSE)},
    {"ServerNoDescriptor", SERVER, Cause::kNoDescriptor,
     because("open UDP socket", EMFILE)},
    {"ClientNoDescriptor", CLIENT, Cause::kNoDescriptor,
     because("open UDP socket", EMFILE)},
    {"ServerNoThread", SERVER, Cause::kNoThread,
     because("start the reception thread", EAGAIN)},
};

// Makes the cause hold while it lives.
class Obstacle {
 public:
  Obstacle(Cause cause, start_mode mode) : cause_(cause) {
    switch (cause) {
      case Cause::kPortHeld:
        holder_ = mode == SERVER
                      ? std::make_unique<FakePeer>(BREL_SERVER_UDP_PORT,
                                                   BREL_CLIENT_UDP_PORT)
                      : std::make_unique<FakePeer>(BREL_CLIENT_UDP_PORT,
                                                   BREL_SERVER_UDP_PORT);
        break;
      case Cause::kNoDescriptor: {
        // The lowest free descriptor becomes the limit: the next one opened
        // would need one more.
        getrlimit(RLIMIT_NOFILE, &saved_);
        int lowest = dup(STDIN_FILENO);
        close(lowest);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &tight);
        break;
      }
      case Cause::kNoThread:
        refuse_threads = true;
        break;
    }
  }
  ~Obstacle() {
    if (cause_ == Cause::kNoDescriptor) setrlimit(RLIMIT_NOFILE, &saved_);
    refuse_threads = false;
  }
  Obstacle(const Obstacle&) = delete;
  Obstacle& operator=(const Obstacle&) = delete;

 private:
  Cause cause_;
  rlimit saved_{};
  std::unique_ptr<FakePeer> holder_;
};

class StartFailure : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override {
    version = 1;
    debug = 0;
  }
};

// The line names the cause; once the cause is gone the start-up succeeds and
// there is no cause any more.
TEST_P(StartFailure, NamesTheStepAndTheSystemError) {
  const FailureCase& c = GetParam();
  StdoutCapture out;
  int failed;
  std::string line;
  {
    Obstacle obstacle(c.cause, c.mode);
    failed = brel_socket(c.mode);
    line = brel_socket_failure();
  }
  const int started = brel_socket(c.mode);
  const std::string after = brel_socket_failure();
  out.stop();

  EXPECT_EQ(failed, -1);
  EXPECT_EQ(line, c.line);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(after, "");
}

INSTANTIATE_TEST_SUITE_P(Causes, StartFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return info.param.name; });

// A table with every entry handed out names that, not the core.
TEST(StartFailureTable, AllEntriesHandedOut) {
  version = 1;
  debug = 0;
  set_loss_rate(0);
  StdoutCapture out;
  while (socket_desc.load() < BREL_MAX_SOCKETS) {
    ASSERT_GE(brel_socket(CLIENT), 0);
  }
  EXPECT_EQ(brel_socket(CLIENT), -1);
  const std::string line = brel_socket_failure();
  out.stop();
  EXPECT_EQ(line, "take a socket: all 1024 handed out");
}

}  // namespace
