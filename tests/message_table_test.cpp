// The message table and its one print path: what a message writes, which
// debug level silences it, on which stream, and that a text without a line
// end leaves at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "messages/messages.hpp"
#include "support/expected_trace.hpp"
#include "support/stdout_capture.hpp"

namespace {

class MessageTable : public ::testing::Test {
 protected:
  void TearDown() override { debug = saved_; }
  int8_t saved_ = debug;
};

TEST_F(MessageTable, WritesTheTextWithItsValues) {
  debug = 1;
  StdoutCapture capture;
  say<Msg::WINDOW_STATE>(3u, 5u, 2u, 4);
  say<Msg::PDU_DATA>(2, "abc");
  say<Msg::CALL>("brel_bind");
  EXPECT_EQ(capture.text(),
            "fenetre : base 3, prochain 5, 2 en vol sur 4\n"
            "Payload Data: ab\n"
            "[BREL] Appel de la fonction: brel_bind\n");
}

// What a test names by the table gives the line the print path writes.
TEST_F(MessageTable, TestsNameTheLinesTheEngineWrites) {
  debug = 1;
  StdoutCapture capture;
  say<Msg::WINDOW_GBN_EXPIRED>(size_t{3}, 7u);
  say<Msg::PDU_OPEN>(text(Text::TITLE_SYN_ACK_MADE));
  EXPECT_EQ(
      capture.lines(),
      (Lines{message_line(Msg::WINDOW_GBN_EXPIRED, size_t{3}, 7u),
             std::string(42, '-'), title_line(Text::TITLE_SYN_ACK_MADE), ""}));
  EXPECT_EQ(message_line(Msg::WINDOW_GBN_EXPIRED, size_t{3}, 7u),
            "expiration du temporisateur, renvoi de la fenetre (3 message(s) "
            "depuis 7)");
}

TEST_F(MessageTable, DebugZeroSilencesLevelOneOnly) {
  debug = 0;
  StdoutCapture capture;
  say<Msg::PDU_ACK_FLAG>(1);
  say<Msg::ADDR_OPEN>();
  say<Msg::NOT_SYN_ACK>();
  say<Msg::LINK_LOSS>();
  EXPECT_EQ(capture.text(),
            std::string(34, '-') + "\n[BREL-CORE] Perte du paquet\n");
}

// The capture's file is read without a flush of stdout: only what the print
// path flushed itself is there.
TEST_F(MessageTable, FlushesATextWithoutLineEnd) {
  char buffer[BUFSIZ];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  StdoutCapture capture;
  say<Msg::RESENDER_END>();
  std::string seen;
  char got[64] = {};
  const off_t end = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  ssize_t n = pread(STDOUT_FILENO, got, sizeof got - 1, 0);
  if (n > 0) seen.assign(got, static_cast<size_t>(n));
  EXPECT_EQ(end, static_cast<off_t>(strlen("!Destruction du TESA!")));
  EXPECT_EQ(seen, "!Destruction du TESA!");
  capture.stop();
  setvbuf(stdout, nullptr, _IOLBF, 0);
}

TEST_F(MessageTable, EveryNameOnceAndEveryTextEndsItsLineButTheFlushedOnes) {
  std::set<std::string> names;
  std::set<std::string> unended;
  for (const MessageEntry& e : kMessages) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    const size_t n = strlen(e.text);
    if (n == 0 || e.text[n - 1] != '\n') unended.insert(e.name);
  }
  for (const TextEntry& t : kTexts) {
    EXPECT_TRUE(names.insert(t.name).second) << t.name;
  }
  EXPECT_EQ(unended, (std::set<std::string>{"CORE_HEADER", "RESENDER_END",
                                            "APP_RECEIVED_TEXT"}));
}

}  // namespace
