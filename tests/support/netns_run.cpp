// brel_netns_run COMMAND [ARG...]: runs COMMAND in a network namespace of
// its own whose loopback is up, so that tests binding the fixed UDP ports
// run side by side without meeting each other or a user's programs. ctest
// starts it in front of every such test (and gtest_discover_tests in front
// of the listing); it is single-threaded and ends by exec'ing COMMAND.
//
// Root gets a plain network namespace and stays root. Anyone else gets it
// inside a user namespace that maps only their own user and group: COMMAND
// runs under the same uid and gid as outside and, once exec'd, without any
// capability, so a test that needs a privilege sees it missing as it would
// outside. Exit status 125 when no namespace can be made or the loopback
// cannot be brought up, 127 when COMMAND cannot be run, else COMMAND's.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kNoNamespace = 125;
constexpr int kCannotRun = 127;

// Writes text to a file of /proc/self; false with errno set on failure.
bool write_proc(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t len = strlen(text);
  bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

// A user namespace holding only the caller's uid and gid, with a network
// namespace owned by it. false with errno set on failure.
bool unshare_as_self(uid_t uid, gid_t gid) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  char map[64];
  snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(uid),
           static_cast<unsigned>(uid));
  if (!write_proc("/proc/self/uid_map", map)) return false;
  // An unprivileged writer of gid_map must give up setgroups first.
  if (!write_proc("/proc/self/setgroups", "deny") && errno != ENOENT)
    return false;
  snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(gid),
           static_cast<unsigned>(gid));
  return write_proc("/proc/self/gid_map", map);
}

bool loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // Root without CAP_SYS_ADMIN (in a container) may still make a user
  // namespace, mapped to root as well.
  bool made = uid == 0 && unshare(CLONE_NEWNET) == 0;
  if (!made) made = unshare_as_self(uid, gid);
  if (!made) {
    fprintf(stderr, "brel_netns_run: no network namespace can be made: %s\n",
            strerror(errno));
    return kNoNamespace;
  }
  if (!loopback_up()) {
    fprintf(stderr, "brel_netns_run: loopback not brought up: %s\n",
            strerror(errno));
    return kNoNamespace;
  }
  execvp(argv[1], argv + 1);
  fprintf(stderr, "brel_netns_run: %s: %s\n", argv[1], strerror(errno));
  return kCannotRun;
}
