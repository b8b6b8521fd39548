// A scripted fake peer: a list of steps played on a thread of its own while
// the test's thread calls the engine. Header only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_peer.hpp"
#include "support/stdout_capture.hpp"

// One move of a fake peer: wait for this datagram, then send these.
struct Step {
  Bytes expect;
  std::vector<Bytes> answers;
};

// A failed step would leave the engine waiting for ever: end the process at
// once, after showing what was written (the failure report included) on
// stderr.
inline void stop_if_failed(StdoutCapture& out) {
  if (!::testing::Test::HasFailure()) return;
  fprintf(stderr, "%s\n", out.text().c_str());
  _exit(1);
}

// Plays the steps on a thread of its own; join it once the engine returns.
inline std::thread play(FakePeer& peer, std::vector<Step> steps,
                        StdoutCapture& out) {
  return std::thread([&peer, &out, steps = std::move(steps)] {
    for (const Step& step : steps) {
      peer.expect(step.expect);
      stop_if_failed(out);
      for (const Bytes& answer : step.answers) peer.inject(answer);
    }
  });
}
