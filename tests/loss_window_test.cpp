// The per-socket loss acceptance window: accept_loss and addValueCircularBuff.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>

#include "brel_internal.hpp"

namespace {

using Window = std::array<int8_t, 10>;

struct AcceptCase {
  const char* name;
  Window table;
  int expected;
};

const AcceptCase kAcceptCases[] = {
    {"AllOnes", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1},
    {"NineOnesOneZero", {1, 1, 1, 1, 0, 1, 1, 1, 1, 1}, 0},
    {"AllZero", {}, 0},
    {"FiveTwosFiveZerosSumTen", {2, 0, 2, 0, 2, 0, 2, 0, 2, 0}, 1},
    // 0xFF is read as -1: nine 1s and one -1 sum to 8.
    {"OneByteFFAmongOnes",
     {1, 1, 1, static_cast<int8_t>(0xFF), 1, 1, 1, 1, 1, 1},
     0},
    // Only the last entry counts too: the sum runs over all ten.
    {"LastEntryTipsTheSum", {1, 1, 1, 1, 1, 1, 1, 1, 0, 2}, 1},
};

// Test names and failure messages show the case's name only.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class AcceptLoss : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptLoss, SumsTheWindowAsSignedBytes) {
  const AcceptCase& c = GetParam();
  // Two sockets, so the operation must read the window of the one it is
  // given.
  socket_desc.store(4);
  memcpy(tab_sockets[3].buffer.table, c.table.data(), 10);
  Window opposite;
  for (int i = 0; i < 10; ++i) opposite[i] = c.expected ? 0 : 1;
  memcpy(tab_sockets[1].buffer.table, opposite.data(), 10);
  EXPECT_EQ(accept_loss(3), c.expected);
  EXPECT_EQ(accept_loss(1), c.expected ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Windows, AcceptLoss, testing::ValuesIn(kAcceptCases),
                         [](const auto& info) { return info.param.name; });

// A window between two guard areas, so that a stray store shows.
struct Guarded {
  int8_t before[16];
  circularBuffer window;
  int8_t after[16];
};

struct StoreCase {
  const char* name;
  int8_t last_index;
  char value;
  int written;  // entry that changes, -1 for none
};

const StoreCase kStoreCases[] = {
    {"ZeroWindowGoesToEntryOne", 0, 1, 1},
    {"LastIndexMinusOneGoesToEntryZero", -1, 1, 0},
    {"LastIndexEightGoesToEntryNine", 8, 7, 9},
    {"StoresTheByteAsGiven", 3, static_cast<char>(0xFF), 4},
    {"LastIndexNineWritesNothing", 9, 1, -1},
    {"LastIndexMinusTwoWritesNothing", -2, 1, -1},
    {"LastIndexMaxWritesNothing", 127, 1, -1},
    {"LastIndexMinWritesNothing", -128, 1, -1},
};

// Test names and failure messages show the case's name only.
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class AddValue : public testing::TestWithParam<StoreCase> {};

TEST_P(AddValue, StoresAfterLastIndexOnly) {
  const StoreCase& c = GetParam();
  Guarded g;
  memset(&g, 0x5A, sizeof g);
  memset(g.window.table, 0, sizeof g.window.table);
  g.window.last_index = c.last_index;
  Guarded expected = g;
  if (c.written >= 0) {
    expected.window.table[c.written] = static_cast<int8_t>(c.value);
  }

  addValueCircularBuff(&g.window, c.value);

  EXPECT_EQ(memcmp(&g, &expected, sizeof g), 0);
  // last_index is not advanced by a store.
  EXPECT_EQ(g.window.last_index, c.last_index);
}

INSTANTIATE_TEST_SUITE_P(Stores, AddValue, testing::ValuesIn(kStoreCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
