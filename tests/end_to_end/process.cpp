/*
 * Runs a program as a child process, feeds its standard input, gathers its output and controls how
 * it ends. The constructor prepares pipes and arguments, forks, and in the child sets up
 * descriptors, identity and limits before exec. The parent keeps a read end for output and a pidfd
 * that signals the child's end; pump() polls both for one or more processes, handing ready
 * descriptors to read_some() and reap(). A closed descriptor is marked by -1, and reaped_ records
 * that the pid has been waited for and must no longer be signalled.
 */
#include "process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

Process::Process(const std::vector<std::string>& argv,
                 const std::string& stdin_path, Stdin stdin_mode,
                 const Setup& setup) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The child's end of an input pipe is non-blocking; the test's end blocks.
  int input[2] = {-1, -1};
  if (stdin_mode == Stdin::kNonBlockingPipe) {
    if (pipe2(input, O_CLOEXEC | O_NONBLOCK) != 0 ||
        fcntl(input[1], F_SETFL, 0) != 0) {
      throw std::runtime_error("input pipe");
    }
  }
  const char* err_path =
      setup.stderr_path.empty() ? nullptr : setup.stderr_path.c_str();
  // Built before the fork because growing a vector allocates, which is not async-signal-safe. The
  // pointers borrow from argv, and execv needs the closing null.
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* in = stdin_path.empty() ? "/dev/null" : stdin_path.c_str();
  const pid_t parent = getpid();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (getppid() != parent) _exit(127);
    // A shell may have started the test with SIGINT ignored; the server's
    // only way out is the default action of that signal.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // The signal mask survives exec, so a signal blocked in the test would otherwise stay blocked
    // in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in_fd = input[0] >= 0 ? input[0] : open(in, O_RDONLY);
    // Without a stderr path, both output streams share one pipe and end up mixed in output_.
    int err_fd = err_path != nullptr
                     ? open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644)
                     : pipe_fds[1];
    if (in_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 ||
        dup2(pipe_fds[1], 1) < 0 || dup2(err_fd, 2) < 0) {
      _exit(127);
    }
    if (stdin_mode == Stdin::kClosed) close(0);
    // Groups must go first: once the user id is dropped, the process may no longer change them.
    if (setup.user != 0 && getuid() == 0 && setgroups(0, nullptr) == 0 &&
        setresgid(setup.user, setup.user, setup.user) == 0) {
      setresuid(setup.user, setup.user, setup.user);
    }
    for (const auto& [resource, value] : setup.limits) {
      rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) _exit(127);
    }
    // Sockets and pipes of the test (a port holder, a flooder, the other
    // program's pipe) must not live on in the child.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held this write end, reading the output could never reach end of file.
  close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
  if (input[0] >= 0) close(input[0]);
  in_fd_ = input[1];
  pid_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // A throwing constructor runs no destructor, so the child has to be killed and reaped here.
  if (pid_fd_ < 0) {
    kill(pid_, SIGKILL);
    reap();
    throw std::runtime_error("pidfd_open");
  }
}

Process::~Process() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    while (!reaped_) reap();
  }
  if (out_fd_ != -1) close(out_fd_);
  if (pid_fd_ != -1) close(pid_fd_);
  close_input();
}

bool Process::write_input(const std::string& text) {
  // A child that has ended must fail the test, not kill it.
  signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  while (done < text.size() && in_fd_ != -1) {
    ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == text.size();
}

void Process::close_input() {
  if (in_fd_ != -1) close(in_fd_);
  in_fd_ = -1;
}

// Gives -1 while the child is unreaped and also when a signal ended it.
int Process::exit_code() const {
  return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Process::read_some() {
  char buf[65536];
  ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

// Blocks until the child has ended; called when it is known to have ended or
// after it has been killed.
void Process::reap() {
  int status = 0;
  pid_t r = waitpid(pid_, &status, 0);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = status;
  }
}

// Returns the raw wait status, not the exit code: a program that exits with 3 yields 768 here and
// 3 from exit_code(). Pumping during the grace period keeps draining output, so a child blocked on
// a full pipe can still finish.
int Process::stop(int sig, std::chrono::milliseconds grace) {
  if (!reaped_) kill(pid_, sig);
  if (!pump({this}, Clock::now() + grace, [this] { return finished(); })) {
    kill(pid_, SIGKILL);
    pump({this}, Clock::now() + std::chrono::seconds(5),
         [this] { return finished(); });
    while (!reaped_) reap();
  }
  return status_;
}

bool Process::pump(const std::vector<Process*>& processes,
                   Clock::time_point deadline,
                   const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    std::vector<pollfd> fds;
    // Runs parallel to fds: entry i names the process and the kind of descriptor behind fds[i].
    std::vector<std::pair<Process*, bool>> owners;  // (process, is output)
    for (Process* p : processes) {
      if (p->out_fd_ != -1) {
        fds.push_back({p->out_fd_, POLLIN, 0});
        owners.emplace_back(p, true);
      }
      if (!p->reaped_) {
        fds.push_back({p->pid_fd_, POLLIN, 0});
        owners.emplace_back(p, false);
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return done();
    // With nothing left to poll, no further event can change the result, so waiting out the
    // deadline would be pointless.
    if (fds.empty()) return done();
    // The cast above drops fractions, so 2.7 ms left becomes 2; adding one waits 3 ms instead of
    // waking just before the deadline.
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) return done();
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i].second) {
        owners[i].first->read_some();
      } else {
        owners[i].first->reap();
      }
    }
  }
}

// Returns -1 if the status file can't be opened or has no VmRSS line.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}
