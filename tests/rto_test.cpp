// Selective Repeat's retransmission time-out as pure arithmetic: a table of
// runs, each a list of steps (a round trip measured, or an expiry) with the
// smoothed round trip, its variation and the time-out expected after each,
// and whether the time-out changed. The bounds, the granularity, the first
// value beyond the bounds, the doubling and its end at a fresh sample.
#include "rto.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

constexpr RtoTime kBackoff = -1;   // a step that is an expiry, not a sample
constexpr RtoTime kProgress = -2;  // an ack of a copy: no sample, progress

struct Step {
  RtoTime sample;  // the round trip, or kBackoff
  RtoTime srtt;
  RtoTime rttvar;
  RtoTime rto;
  bool changed;
  int backoffs;
};

struct RtoCase {
  const char* name;
  RtoTime first;
  RtoBounds bounds;
  std::vector<Step> steps;
};

void PrintTo(const RtoCase& c, std::ostream* os) { *os << c.name; }

// Bounds [100, 100000], granularity 10: wide enough to watch the arithmetic.
constexpr RtoBounds kWide{100, 100000, 10};

const RtoCase kCases[] = {
    {"FirstSampleSetsTheMeanAndHalfOfItAsVariation",
     5000,
     kWide,
     {{800, 800, 400, 800 + 4 * 400, true, 0}}},
    {"LaterSamplesMoveByAnEighthAndAQuarter",
     5000,
     kWide,
     {{800, 800, 400, 2400, true, 0},
      // rttvar = (3 * 400 + |800 - 1600|) / 4, srtt = (7 * 800 + 1600) / 8
      {1600, 900, 500, 900 + 2000, true, 0},
      // rttvar = (3 * 500 + |900 - 100|) / 4 = 575, srtt = (6300 + 100) / 8
      {100, 800, 575, 800 + 2300, true, 0}}},
    {"SteadyRoundTripsShrinkTheVariationToTheGranularity",
     5000,
     kWide,
     {{1000, 1000, 500, 3000, true, 0},
      {1000, 1000, 375, 2500, true, 0},
      {1000, 1000, 281, 2124, true, 0},
      {1000, 1000, 210, 1840, true, 0},
      {1000, 1000, 157, 1628, true, 0},
      {1000, 1000, 117, 1468, true, 0},
      {1000, 1000, 87, 1348, true, 0},
      {1000, 1000, 65, 1260, true, 0},
      {1000, 1000, 48, 1192, true, 0},
      {1000, 1000, 36, 1144, true, 0},
      {1000, 1000, 27, 1108, true, 0},
      {1000, 1000, 20, 1080, true, 0},
      {1000, 1000, 15, 1060, true, 0},
      {1000, 1000, 11, 1044, true, 0},
      {1000, 1000, 8, 1032, true, 0},
      {1000, 1000, 6, 1024, true, 0},
      {1000, 1000, 4, 1016, true, 0},
      // 4 * rttvar from here below the granularity (10), which holds.
      {1000, 1000, 3, 1012, true, 0},
      {1000, 1000, 2, 1010, true, 0},
      {1000, 1000, 1, 1010, false, 0}}},
    {"ShortRoundTripsStopAtTheLowestTimeOut",
     5000,
     {2000, 100000, 10},
     {{100, 100, 50, 2000, true, 0}, {100, 100, 37, 2000, false, 0}}},
    {"LongRoundTripsStopAtTheHighestTimeOut",
     5000,
     {100, 10000, 10},
     {{4000, 4000, 2000, 10000, true, 0}}},
    {"ExpiriesDoubleUpToTheHighestAndAFreshSampleEndsThem",
     1000,
     {100, 5000, 10},
     {{kBackoff, 0, 0, 2000, true, 1},
      {kBackoff, 0, 0, 4000, true, 2},
      {kBackoff, 0, 0, 5000, true, 3},
      {kBackoff, 0, 0, 5000, false, 4},
      {300, 300, 150, 900, true, 0},
      {kBackoff, 300, 150, 1800, true, 1},
      // The estimate was kept under the doubling: the next sample starts
      // from it, not from the doubled time-out.
      {300, 300, 112, 748, true, 0}}},
    {"ProgressEndsTheDoublingWithoutASample",
     1000,
     {100, 5000, 10},
     {{300, 300, 150, 900, true, 0},
      {kBackoff, 300, 150, 1800, true, 1},
      {kBackoff, 300, 150, 3600, true, 2},
      // Back to the estimate, which the progress leaves as it was.
      {kProgress, 300, 150, 900, true, 0},
      // Nothing to end: no change.
      {kProgress, 300, 150, 900, false, 0}}},
    {"ProgressBeforeAnySampleKeepsTheDoubling",
     1000,
     {100, 5000, 10},
     {{kBackoff, 0, 0, 2000, true, 1}, {kProgress, 0, 0, 2000, false, 1}}},
    {"FirstValueBeyondTheBoundsStaysUntilTheFirstSample",
     900000,
     {100, 5000, 10},
     {{kBackoff, 0, 0, 900000, false, 1}, {200, 200, 100, 600, true, 0}}},
    {"FirstValueBelowTheLowestDoublesFromItself",
     50,
     {100, 5000, 10},
     {{kBackoff, 0, 0, 100, true, 1}, {kBackoff, 0, 0, 200, true, 2}}},
    {"ZeroRoundTripGivesTheGranularity",
     5000,
     {1, 100000, 10},
     {{0, 0, 0, 10, true, 0}}},
    {"NegativeRoundTripCountsAsZero",
     5000,
     {1, 100000, 10},
     {{-5, 0, 0, 10, true, 0}}},
};

class Estimator : public testing::TestWithParam<RtoCase> {};

TEST_P(Estimator, StepByStep) {
  const RtoCase& c = GetParam();
  RtoEstimator e = rto_estimator(c.first, c.bounds);
  EXPECT_EQ(e.rto, c.first);
  EXPECT_FALSE(e.sampled);
  int n = 0;
  for (const Step& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    // -5 is a sample; only kBackoff and kProgress are not.
    const bool changed = s.sample == kBackoff    ? rto_backoff(e)
                         : s.sample == kProgress ? rto_progress(e)
                                                 : rto_sample(e, s.sample);
    EXPECT_EQ(changed, s.changed);
    EXPECT_EQ(e.rto, s.rto);
    EXPECT_EQ(e.backoffs, s.backoffs);
    if (e.sampled) {
      EXPECT_EQ(e.srtt, s.srtt);
      EXPECT_EQ(e.rttvar, s.rttvar);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rto, Estimator, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The highest bound of a time-out in nanoseconds (60 s) doubled many
// times stays there: no overflow.
TEST(Estimator, DoublingNeverOverflows) {
  RtoEstimator e = rto_estimator(1, {1, 60000000000LL, 10});
  for (int i = 0; i < 200; ++i) rto_backoff(e);
  EXPECT_EQ(e.rto, 60000000000LL);
}

}  // namespace
