// The trace's way out (messages/trace_output.hpp), seen from a reader of the
// output as a terminal, tee or the stamper reads it: the lines of a process
// that waits are there while it waits; a process that ends or is stopped
// by SIGINT or SIGTERM leaves every line, and still ends by that signal; a
// terminal gets every line as it is written; a burst costs one write. The
// process is tests/support/trace_child.cpp, or the real server and client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "messages/messages.hpp"

namespace {

const std::string kTwo =
    "[VORNE] Creation du socket BREL: OK\n[VORNE] Bind du socket BREL: OK\n";
const std::string kThreadLine = "[VORNE] Accept sur le socket BREL: OK\n";
// Every read of the output gives up after this: a line that never comes
// fails the test instead of hanging it.
constexpr int kGuardMs = 30000;

// A program with its output and error on one pipe, or on a terminal; its
// input a pipe the test holds open; descriptor 3 the notice pipe.
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv, bool terminal = false,
                   bool interrupt_ignored = false) {
    int out[2], in[2], note[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(note, O_CLOEXEC) != 0) abort();
    std::string slave;
    if (terminal) {
      out[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0) {
        abort();
      }
      slave = ptsname(out[0]);
      out[1] = -1;
    } else if (pipe2(out, O_CLOEXEC) != 0) {
      abort();
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int to = terminal ? open(slave.c_str(), O_RDWR) : out[1];
      signal(SIGINT, interrupt_ignored ? SIG_IGN : SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      if (to < 0 || dup2(in[0], 0) < 0 || dup2(to, 1) < 0 || dup2(to, 2) < 0 ||
          dup2(note[1], 3) < 0) {
        _exit(127);
      }
      execv(args[0], args.data());
      _exit(127);
    }
    out_ = out[0];
    in_ = in[1];
    note_ = note[0];
    if (out[1] >= 0) close(out[1]);
    close(in[0]);
    close(note[1]);
  }
  ~Program() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(in_);
    close(note_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads the output until it holds text; false once it ends or the guard
  // runs out first.
  bool read_until(const std::string& text) {
    while (output_.find(text) == std::string::npos) {
      if (!read_some(out_, &output_)) return false;
    }
    return true;
  }
  // Reads the notice pipe until it holds text (or ends).
  std::string notices(size_t at_least) {
    while (notes_.size() < at_least && read_some(note_, &notes_)) {
    }
    return notes_;
  }
  // Reads the output to its end and reaps the program: its wait status.
  int finish() {
    while (read_some(out_, &output_)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  bool running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  void send(int sig) { kill(pid_, sig); }
  void input(const std::string& text) {
    ASSERT_EQ(write(in_, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  const std::string& output() const { return output_; }

 private:
  static bool read_some(int fd, std::string* into) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kGuardMs) != 1) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;  // the end (a terminal's gives EIO)
    into->append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, in_ = -1, note_ = -1;
  bool reaped_ = false;
  std::string output_, notes_;
};

struct WaitCase {
  const char* name;
  const char* mode;  // trace_child's argument
  std::string seen;  // on the output while it waits
};

class Waits : public testing::TestWithParam<WaitCase> {};

// The lines written before the wait are readable while the program waits.
TEST_P(Waits, SendTheTraceFirst) {
  Program run({TRACE_CHILD, GetParam().mode});
  EXPECT_TRUE(run.read_until(GetParam().seen)) << run.output();
  EXPECT_TRUE(run.running());
}

INSTANTIATE_TEST_SUITE_P(
    TraceOutput, Waits,
    testing::Values(
        WaitCase{"Condition", "cond", kTwo}, WaitCase{"Network", "poll", kTwo},
        WaitCase{"Pause", "sleep", kTwo},
        WaitCase{"DeliveryQueue", "queue", kTwo},
        WaitCase{"Input", "stdin", kTwo},
        // A thread that ends never waits again: its end sends its lines.
        WaitCase{"ThreadEnded", "thread_ends", kThreadLine},
        // A line left open goes at once, whatever comes next.
        WaitCase{"OpenLine", "open",
                 kTwo + "!Destruction du TESA![VORNE] Message Recu : abc"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  const char* mode;
  std::string output;  // exactly
  int code;
};

class Ends : public testing::TestWithParam<EndCase> {};

TEST_P(Ends, LeaveEveryLineOnce) {
  Program run({TRACE_CHILD, GetParam().mode});
  const int status = run.finish();
  EXPECT_EQ(run.output(), GetParam().output);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    TraceOutput, Ends,
    testing::Values(EndCase{"Exit", "exit", kTwo, 5},
                    EndCase{"ReturnFromMain", "return", kTwo, 6},
                    // Another thread's exit while the writer waits.
                    EndCase{"ExitElsewhere", "other_exits", kThreadLine, 4},
                    // Standard error on the same pipe keeps the order.
                    EndCase{"WithStandardError", "stderr",
                            kTwo + "on stderr\n" +
                                "[VORNE] Appuyez sur CTRL+C pour quitter ...\n",
                            0},
                    // A child made by fork has no copy of the lines to write,
                    // and SIGTERM ends it (status 0 says so).
                    EndCase{"Fork", "fork", kTwo, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class Stopped : public testing::TestWithParam<int> {};

// The lines still in the buffer (the program waits without a hook) all come
// out, and the program ends by the signal, as without the buffer.
TEST_P(Stopped, LeavesEveryLineAndEndsByTheSignal) {
  Program run({TRACE_CHILD});
  ASSERT_EQ(run.notices(1), "w");
  run.send(GetParam());
  const int status = run.finish();
  EXPECT_EQ(run.output(), kTwo);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), GetParam());
}

INSTANTIATE_TEST_SUITE_P(TraceOutput, Stopped, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "Term"
                                                                    : "Int");
                         });

// A SIGINT the parent ignores stays ignored: the SIGTERM after it ends the
// program.
TEST(TraceOutput, IgnoredInterruptStaysIgnored) {
  Program run({TRACE_CHILD}, false, true);
  ASSERT_EQ(run.notices(1), "w");
  run.send(SIGINT);
  run.send(SIGTERM);
  const int status = run.finish();
  EXPECT_EQ(run.output(), kTwo);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// On a terminal every line is out as soon as it is written: the program
// waits here without any hook.
TEST(TraceOutput, TerminalGetsEachLineAtOnce) {
  Program run({TRACE_CHILD}, true);
  EXPECT_TRUE(
      run.read_until("[VORNE] Creation du socket BREL: OK\r\n"
                     "[VORNE] Bind du socket BREL: OK\r\n"))
      << run.output();
}

// 400 lines, then the wait: one write. Waits with nothing of the thread's
// pending: none. A thread's end sends its line and the other thread's: one
// write, and that other thread's wait then finds nothing left.
TEST(TraceOutput, WritesOnlyWhatIsPending) {
  Program run({TRACE_CHILD, "count"});
  const int status = run.finish();
  EXPECT_EQ(run.notices(1), "burst=1 idle=0 shared=1\n");
  EXPECT_EQ(run.output().size(), 200 * kTwo.size() + kThreadLine.size() +
                                     sizeof "[VORNE] Appuyez sur CTRL+C pour "
                                            "quitter ...\n" -
                                     1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The real server at level 2 waits in two threads: the application for a
// message, the reception thread for a datagram. The last line each wrote is
// there while they wait; SIGTERM then ends it, by SIGTERM.
TEST(TraceOutput, ServerWaitsWithItsTraceOut) {
  Program run({BREL_SERVER});
  EXPECT_TRUE(run.read_until("procède au app_buffer_get\n")) << run.output();
  EXPECT_TRUE(run.read_until("je vais recv\n")) << run.output();
  EXPECT_TRUE(run.running());
  run.send(SIGTERM);
  const int status = run.finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// The real client waits for its input with every line out, after each line
// it sends as before the first (its size counts the NUL).
TEST(TraceOutput, ClientWaitsForInputWithItsTraceOut) {
  Program run({BREL_CLIENT_V1});
  EXPECT_TRUE(run.read_until(
      "[VORNE] Entrez vos message a envoyer, CTRL+D pour quitter\n"))
      << run.output();
  run.input("hi\n");
  EXPECT_TRUE(
      run.read_until("[VORNE] Appel de brel_send valeur de retour : 4\n"))
      << run.output();
  EXPECT_TRUE(run.running());
}

// Which texts leave their line open, and so are flushed at once.
using message_check::Ending;
using message_check::ending_of;
static_assert(ending_of("abc\n") == Ending::LINE);
static_assert(ending_of("!Destruction du TESA!") == Ending::OPEN);
static_assert(ending_of("x: %d") == Ending::OPEN);
static_assert(ending_of("x: %s") == Ending::TEXT_VALUE);
static_assert(ending_of("x: %.*s") == Ending::PRECISE_TEXT_VALUE);
static_assert(ending_of("%s x") == Ending::OPEN);
static_assert(ending_of("100%%s") == Ending::OPEN);
static_assert(ending_of("") == Ending::OPEN);

TEST(TraceOutput, ValueDecidesTheLineEnd) {
  using message_check::value_ends_line;
  EXPECT_TRUE(value_ends_line(-1, "abc\n"));
  EXPECT_TRUE(value_ends_line(4, "abc\n"));
  EXPECT_TRUE(value_ends_line(9, "abc\n"));
  EXPECT_FALSE(value_ends_line(3, "abc\n"));  // the precision cuts it
  EXPECT_FALSE(value_ends_line(0, "\n"));
  EXPECT_FALSE(value_ends_line(-1, ""));
  EXPECT_FALSE(value_ends_line(-1, "abc"));
}

}  // namespace
