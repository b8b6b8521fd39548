// brel_send on a socket that is not connected ends the process with status 1
// after one line of its own: the check shared by the sender's and the
// bad-argument tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "api/brel_core.hpp"
#include "brel_internal.hpp"
#include "support/fake_peer.hpp"

// Runs prepare() (it returns the descriptor to send on) and brel_send in a
// forked child, the send's own output going to a file, and checks the exit
// status, that the output is exactly the not-connected line and that nothing
// reached the peer.
template <typename Prepare>
void expect_not_connected_exit(Prepare prepare) {
  timeout = 1;
  version = 2;
  set_loss_rate(0);
  FakePeer server = FakePeer::server();
  FILE* said = tmpfile();
  ASSERT_NE(said, nullptr);
  char abc[] = "abc";
  fflush(stdout);
  // The process has no other thread, and the dying child must write into this
  // very file: a plain fork.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        int s = prepare();
        fflush(stdout);
        dup2(fileno(said), STDOUT_FILENO);
        brel_send(s, abc, 3);
      },
      ::testing::ExitedWithCode(1), "");
  char text[256];
  ssize_t n = pread(fileno(said), text, sizeof text, 0);
  EXPECT_EQ(std::string(text, n > 0 ? n : 0),
            "l'utilisateur n’es pas connecté \n");
  server.expect_nothing(std::chrono::milliseconds(100));
  fclose(said);
}
