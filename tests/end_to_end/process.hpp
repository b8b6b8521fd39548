// A child program for the end-to-end runs: started with fork and exec, its
// standard input read from a file (or closed), its standard output and error
// gathered through one pipe. Every wait is bounded by a deadline and sleeps in
// poll.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using Clock = std::chrono::steady_clock;

class Process {
 public:
  // How the child's standard input is set up.
  enum class Stdin {
    kFile,    // opened on stdin_path ("" means /dev/null)
    kClosed,  // descriptor 0 closed, as a service manager may leave it
    // A pipe the test writes with write_input(), left non-blocking as a
    // careless parent may leave it: a read finds it empty (EAGAIN).
    kNonBlockingPipe,
  };
  // What else the child gets before its program runs.
  struct Setup {
    std::string stderr_path;  // "": standard error goes with the output
    std::vector<std::pair<int, rlim_t>> limits;  // setrlimit(first, second)
    // Not 0: run as this user (and group) when started as root, before the
    // limits are set, so that the limits bind it; a user the namespace does
    // not map leaves the child as it was.
    uid_t user;
  };
  // Starts argv[0] with the given arguments. The child dies with the test
  // (parent-death signal), so a test killed by its time-out leaves nothing
  // behind.
  explicit Process(const std::vector<std::string>& argv,
                   const std::string& stdin_path = "",
                   Stdin stdin_mode = Stdin::kFile, const Setup& setup = {});
  // Kills and reaps the child if it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Everything the child has written so far.
  const std::string& output() const { return output_; }
  // The child has ended and its output has been read to the end.
  bool finished() const { return reaped_ && out_fd_ == -1; }
  // Wait status of the ended child (valid once finished()).
  int status() const { return status_; }
  // Exit code, or -1 when the child did not exit normally.
  int exit_code() const;

  // With Stdin::kNonBlockingPipe: writes text whole into the child's input
  // (false when the child no longer reads it) / ends that input.
  bool write_input(const std::string& text);
  void close_input();

  // Sends sig, then waits until the child has finished or the grace period
  // has passed, then kills it. Returns the wait status.
  int stop(int sig, std::chrono::milliseconds grace);

  // Gathers the output of all processes until done() holds (true) or the
  // deadline passes (false). done() is looked at after every event.
  static bool pump(const std::vector<Process*>& processes,
                   Clock::time_point deadline,
                   const std::function<bool()>& done);

 private:
  void read_some();
  void reap();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int pid_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string output_;
};

// Resident set size of a running process in KiB, from /proc/<pid>/status, or
// -1 when it cannot be read.
long resident_kib(pid_t pid);
