// The delivery queue between the reception thread and the application, and
// the core's clock readings. No core is started.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "api/brel_core_internal.hpp"

namespace {

brel_payload view(std::string& s) {
  return {s.data(), static_cast<int32_t>(s.size())};
}

// Takes one entry into a buffer of the given capacity with a guard area
// behind it; returns the bytes delivered and checks that the guard is intact.
std::string get_with_capacity(int capacity) {
  std::vector<char> area(capacity + 8, '#');
  int n = app_buffer_get({area.data(), capacity});
  EXPECT_GE(n, 0);
  EXPECT_LE(n, capacity);
  EXPECT_EQ(std::string(area.begin() + capacity, area.end()), "########");
  return std::string(area.data(), n < 0 ? 0 : n);
}

struct Step {
  std::string put;
  int capacity;
  std::string got;
};

// Put in this order, then got in the same order: cut entries lose their
// rest, and an empty entry is an entry.
const Step kSteps[] = {
    {"0123456789", 4, "0123"},
    {"second", 6, "second"},
    {"", 5, ""},
    {"third one", 100, "third one"},
    {"x", 0, ""},
    {"last", 4, "last"},
};

TEST(DeliveryQueue, FirstInFirstOutCutToCapacity) {
  for (Step s : kSteps) app_buffer_put(view(s.put));
  for (const Step& s : kSteps) {
    EXPECT_EQ(get_with_capacity(s.capacity), s.got) << "put " << s.put;
  }
  pthread_mutex_lock(&lock);
  EXPECT_TRUE(TAILQ_EMPTY(&app_buffer_head));
  pthread_mutex_unlock(&lock);
}

TEST(DeliveryQueue, PutCopiesTheCallersBytes) {
  std::string mine = "original";
  app_buffer_put(view(mine));
  mine.assign("XXXXXXXX");
  EXPECT_EQ(get_with_capacity(32), "original");
}

TEST(DeliveryQueue, GetOnAnEmptyQueueWaitsForThePut) {
  auto reader =
      std::async(std::launch::async, [] { return get_with_capacity(32); });
  // Give the reader time to reach its wait; a get that did not block would
  // have returned by then.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)),
            std::future_status::timeout);
  std::string msg = "wake up";
  app_buffer_put(view(msg));
  EXPECT_EQ(reader.get(), "wake up");
}

// Two readers waiting, two entries: a put wakes every reader waiting, so
// that the one that does not get the first entry waits for the second
// instead of sleeping through it.
TEST(DeliveryQueue, EveryWaitingReaderGetsAnEntry) {
  auto first =
      std::async(std::launch::async, [] { return get_with_capacity(32); });
  auto second =
      std::async(std::launch::async, [] { return get_with_capacity(32); });
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)),
            std::future_status::timeout);
  std::string a = "one";
  std::string b = "two";
  app_buffer_put(view(a));
  app_buffer_put(view(b));
  std::vector<std::string> got = {first.get(), second.get()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

unsigned long gettimeofday_usec() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<unsigned long>(tv.tv_sec) * 1000000UL +
         static_cast<unsigned long>(tv.tv_usec);
}

// Both readings follow the real-time clock and agree with each other: each
// lies between two readings of the system clock, and the millisecond reading
// is the microsecond one truncated.
TEST(CoreHelpers, ClockReadingsAgree) {
  unsigned long before = gettimeofday_usec();
  unsigned long u1 = get_now_time_usec();
  unsigned long m = get_now_time_msec();
  unsigned long u2 = get_now_time_usec();
  unsigned long after = gettimeofday_usec();
  EXPECT_LE(before, u1);
  EXPECT_LE(u1, u2);
  EXPECT_LE(u2, after);
  EXPECT_LE(u1 / 1000, m);
  EXPECT_LE(m, u2 / 1000);
}

}  // namespace
