// The held datagrams of a thread: nothing leaves before the flush, then
// everything in order; a full batch leaves on its own; during a wait and on
// any other thread a datagram leaves at once. Two loopback sockets on
// ports of the system's choosing stand for the engine's socket and its peer.
#include "api/send_batch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class SendBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    from_ = bound();
    to_fd_ = bound(&to_);
    ASSERT_GE(from_, 0);
    ASSERT_GE(to_fd_, 0);
    send_batch_hold();
  }
  void TearDown() override {
    send_batch_flush(from_);
    close(from_);
    close(to_fd_);
  }

  static int bound(sockaddr_in* where = nullptr) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      return -1;
    }
    if (where != nullptr) *where = a;
    return fd;
  }

  int put(const std::string& text) {
    return send_batch_put(from_, to_, text.data(),
                          static_cast<int>(text.size()));
  }

  // Every datagram already queued at the peer, without waiting. Loopback
  // delivers inside the sender's call, so what was sent is there.
  std::vector<std::string> arrived() {
    std::vector<std::string> got;
    char buf[2048];
    for (;;) {
      ssize_t n = recv(to_fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return got;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
  }

  int from_ = -1;
  int to_fd_ = -1;
  sockaddr_in to_{};
};

TEST_F(SendBatch, NothingLeavesBeforeTheFlushThenAllInOrder) {
  EXPECT_TRUE(send_batch_holding());
  EXPECT_EQ(put("first"), 5);
  EXPECT_EQ(put(""), 0);
  EXPECT_EQ(put(std::string(1500, 'x')), 1500);  // the largest datagram
  EXPECT_TRUE(arrived().empty());
  send_batch_flush(from_);
  EXPECT_EQ(arrived(),
            (std::vector<std::string>{"first", "", std::string(1500, 'x')}));
  send_batch_flush(from_);  // nothing held: nothing sent twice
  EXPECT_TRUE(arrived().empty());
}

TEST_F(SendBatch, AFullBatchLeavesOnItsOwnBeforeTheNext) {
  std::vector<std::string> sent;
  for (int i = 0; i < 33; ++i) {
    sent.push_back(std::to_string(i));
    put(sent.back());
  }
  std::vector<std::string> got = arrived();
  ASSERT_EQ(got.size(), 32u);
  send_batch_flush(from_);
  for (const std::string& s : arrived()) got.push_back(s);
  EXPECT_EQ(got, sent);
}

TEST_F(SendBatch, DuringAWaitAndOnAnotherThreadADatagramLeavesAtOnce) {
  put("held");
  send_batch_wait_begin(from_);  // what was held leaves as the wait starts
  EXPECT_FALSE(send_batch_holding());
  EXPECT_EQ(arrived(), std::vector<std::string>{"held"});
  send_batch_wait_end();
  EXPECT_TRUE(send_batch_holding());
  bool other_holds = true;
  std::thread([&other_holds] { other_holds = send_batch_holding(); }).join();
  EXPECT_FALSE(other_holds);
}

}  // namespace
