// The retransmission time-out's arithmetic (see rto.hpp). Pure: called by
// the thread that owns the estimator, with the times it measured.
#include "rto.hpp"

#include <algorithm>

namespace {

RtoTime within(RtoTime t, const RtoBounds& b) {
  return std::clamp(t, b.min, std::max(b.min, b.max));
}

// The time-out the smoothed round trip and its variation give.
RtoTime estimated(const RtoEstimator& e) {
  return within(e.srtt + std::max(e.bounds.granularity, 4 * e.rttvar),
                e.bounds);
}

}  // namespace

RtoEstimator rto_estimator(RtoTime first, RtoBounds bounds) {
  RtoEstimator e;
  e.bounds = bounds;
  e.rto = first;
  return e;
}

bool rto_sample(RtoEstimator& e, RtoTime rtt) {
  if (rtt < 0) rtt = 0;
  if (!e.sampled) {
    e.srtt = rtt;
    e.rttvar = rtt / 2;
    e.sampled = true;
  } else {
    // The variation first: it measures the distance from the old mean.
    const RtoTime distance = e.srtt > rtt ? e.srtt - rtt : rtt - e.srtt;
    e.rttvar = (3 * e.rttvar + distance) / 4;
    e.srtt = (7 * e.srtt + rtt) / 8;
  }
  e.backoffs = 0;
  const RtoTime before = e.rto;
  e.rto = estimated(e);
  return e.rto != before;
}

bool rto_progress(RtoEstimator& e) {
  if (e.backoffs == 0 || !e.sampled) return false;
  e.backoffs = 0;
  const RtoTime before = e.rto;
  e.rto = estimated(e);
  return e.rto != before;
}

bool rto_backoff(RtoEstimator& e) {
  const RtoTime before = e.rto;
  const RtoTime top = std::max(e.bounds.min, e.bounds.max);
  // No overflow: a time-out above half the range is already at the top.
  if (e.rto < top) e.rto = e.rto > top / 2 ? top : 2 * e.rto;
  ++e.backoffs;
  return e.rto != before;
}
