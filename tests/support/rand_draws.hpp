// The generator's draws as a fresh process makes them, for tests that check
// which datagrams the loss emulator drops.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

// The first n values of rand() after srand(seed), drawn in a child so that
// this process's generator is left alone.
inline std::vector<int> draws_after(unsigned seed, int n) {
  std::vector<int> draws(n);
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    srand(seed);
    for (int& d : draws) d = rand();
    ssize_t w = write(fds[1], draws.data(), draws.size() * sizeof(int));
    _exit(w == static_cast<ssize_t>(draws.size() * sizeof(int)) ? 0 : 1);
  }
  close(fds[1]);
  size_t got = 0;
  char* at = reinterpret_cast<char*>(draws.data());
  while (got < draws.size() * sizeof(int)) {
    ssize_t r = read(fds[0], at + got, draws.size() * sizeof(int) - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != draws.size() * sizeof(int) || status != 0) return {};
  return draws;
}

// The first n values of rand() in a process that has not seeded it (the
// standard makes that the sequence of srand(1)).
inline std::vector<int> fresh_draws(int n) { return draws_after(1, n); }
