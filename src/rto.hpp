// Selective Repeat's retransmission time-out: the smoothed round trip and its
// variation, updated by every sample, and the time-out they give, doubled on
// each expiry until a fresh sample or the next message acknowledged. Pure:
// the caller passes each round trip it measured (only of messages sent once:
// the ack of a copy cannot tell which copy it answers) and says when a timer
// ran out and when a message was acknowledged. Called by the client's
// acknowledgement thread under the window's lock (window_transfer.cpp).
//
//   first sample R:  srtt = R, rttvar = R / 2
//   next samples:    rttvar = 3/4 rttvar + 1/4 |srtt - R|
//                    srtt   = 7/8 srtt   + 1/8 R
//   time-out:        srtt + max(granularity, 4 rttvar), within [min, max]
//   expiry:          twice the time-out, at most max
//   progress:        back to the estimate's time-out (no sample)
//
// Every value is in nanoseconds. The first time-out, before any sample, is
// the one given (the build's BREL_TIMEOUT), even beyond the bounds: a
// back-off never lowers it, the first sample brings it within them.
#pragma once

#include <cstdint>

using RtoTime = int64_t;

// The lowest and highest time-out, and the clock's granularity: a wait may
// end this much after its deadline (the kernel's default timer slack).
struct RtoBounds {
  RtoTime min = 0;
  RtoTime max = 0;
  RtoTime granularity = 50000;
};

struct RtoEstimator {
  RtoBounds bounds;
  bool sampled = false;  // srtt and rttvar hold a measure
  RtoTime srtt = 0;
  RtoTime rttvar = 0;
  RtoTime rto = 0;   // the time-out a timer starts with now
  int backoffs = 0;  // expiries since the last sample
};

// An estimator whose first time-out is `first`.
RtoEstimator rto_estimator(RtoTime first, RtoBounds bounds);

// Takes a round trip; true when the time-out changed. Ends any back-off.
bool rto_sample(RtoEstimator& e, RtoTime rtt);

// A timer ran out: the time-out doubles, up to the highest. True when it
// changed.
bool rto_backoff(RtoEstimator& e);

// A message not acknowledged before is now, and the doubling was about the
// path being lost: the path works again, so the time-out goes back to what
// the estimate gives, without a sample. True when it changed.
bool rto_progress(RtoEstimator& e);
