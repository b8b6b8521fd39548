// brel_netns_run, the launcher of the tests that bind the fixed UDP ports:
// the command must land in a network namespace of its own with a working
// loopback, under the caller's own uid and gid and (for anyone but root)
// without capabilities, and its exit status must come back unchanged. This
// program is its own command: run with --inside it reports what it sees.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/brel_core.hpp"

extern char** environ;

namespace {

std::string self_path;

std::string own_net_namespace() {
  char link[256] = {};
  ssize_t n = readlink("/proc/self/ns/net", link, sizeof link - 1);
  return n > 0 ? std::string(link, n) : "?";
}

std::string effective_capabilities() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", 7));
  }
  return "?";
}

// The server's port bound on 127.0.0.1 and one datagram sent to itself and
// read back: "ok", or the step that failed.
std::string loopback_check() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(BREL_SERVER_UDP_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string result = "ok";
  char byte = 'x';
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    result = std::string("bind: ") + strerror(errno);
  } else if (sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&a),
                    sizeof a) != 1) {
    result = std::string("send: ") + strerror(errno);
  } else if (recv(fd, &byte, 1, 0) != 1) {
    result = std::string("recv: ") + strerror(errno);
  }
  close(fd);
  return result;
}

// What the command sees, one "key value" line each; exits with the status
// given after --inside.
int report_inside(int status) {
  printf("net %s\nuid %u\ngid %u\ncapeff %s\nloopback %s\n",
         own_net_namespace().c_str(), static_cast<unsigned>(getuid()),
         static_cast<unsigned>(getgid()), effective_capabilities().c_str(),
         loopback_check().c_str());
  return status;
}

struct Launch {
  int status = -1;  // exit status, -1 if not exited
  std::map<std::string, std::string> seen;
};

// The launcher with these arguments, started through the command before
// (none: directly); standard output read as key value lines.
Launch launch(const std::vector<std::string>& args,
              const std::vector<std::string>& before = {}) {
  std::vector<std::string> copy = before;
  copy.push_back(BREL_NETNS_RUN);
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  Launch run;
  if (pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid;
  int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  if (spawned != 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  std::istringstream lines(out);
  std::string key, value;
  while (lines >> key && std::getline(lines >> std::ws, value))
    run.seen[key] = value;
  return run;
}

TEST(NetnsRun, CommandGetsANamespaceOfItsOwnAsTheSameUser) {
  Launch run = launch({self_path, "--inside", "0"});
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.seen["net"], own_net_namespace());
  EXPECT_EQ(run.seen["loopback"], "ok");
  EXPECT_EQ(run.seen["uid"], std::to_string(getuid()));
  EXPECT_EQ(run.seen["gid"], std::to_string(getgid()));
  // Anyone but root keeps no capability: a test that needs one sees it
  // missing as it would outside.
  if (geteuid() != 0) {
    EXPECT_EQ(run.seen["capeff"], "0000000000000000");
  }
}

// Anyone but root gets a user namespace whose gid map must hold their gid,
// not their uid: a user whose two differ (made by root with setpriv) keeps
// both inside.
TEST(NetnsRun, UserWhoseGidIsNotItsUidKeepsBoth) {
  const char* const setpriv = "/usr/bin/setpriv";
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can start the launcher as another user";
  }
  if (access(setpriv, X_OK) != 0) {
    GTEST_SKIP() << setpriv << " (util-linux) not found";
  }
  auto as = [setpriv](const char* uid, const char* gid) {
    return std::vector<std::string>{setpriv, std::string("--reuid=") + uid,
                                    std::string("--regid=") + gid,
                                    "--clear-groups"};
  };
  // The same user with its own gid first: where that cannot run, the
  // machine, not the gid map, is the cause (125: no user namespace for an
  // unprivileged user; 127: the launcher cannot run the test program, its
  // build tree closed to that user under a directory only root may enter).
  const int probe =
      launch({self_path, "--inside", "0"}, as("65534", "65534")).status;
  if (probe == 125 || probe == 127) {
    GTEST_SKIP() << "user 65534 cannot run the launcher here (status " << probe
                 << ")";
  }
  ASSERT_EQ(probe, 0);
  Launch run = launch({self_path, "--inside", "0"}, as("65534", "65533"));
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.seen["uid"], "65534");
  EXPECT_EQ(run.seen["gid"], "65533");
  EXPECT_EQ(run.seen["loopback"], "ok");
  EXPECT_EQ(run.seen["capeff"], "0000000000000000");
}

// The port is taken in this process's namespace (the test itself runs in
// one of its own): each command still binds it in its own.
TEST(NetnsRun, PortTakenOutsideIsFreeInside) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(BREL_SERVER_UDP_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
      << strerror(errno);
  EXPECT_EQ(launch({self_path, "--inside", "0"}).seen["loopback"], "ok");
  EXPECT_EQ(launch({self_path, "--inside", "0"}).seen["loopback"], "ok");
  close(fd);
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class NetnsRunExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(NetnsRunExit, StatusComesBack) {
  const ExitCase& c = GetParam();
  std::vector<std::string> args = c.args;
  if (!args.empty() && args[0] == "SELF") args[0] = self_path;
  EXPECT_EQ(launch(args).status, c.status);
}

const ExitCase kExitCases[] = {
    {"CommandsOwnStatus", {"SELF", "--inside", "3"}, 3},
    {"CommandNotFound", {"/nonexistent/command"}, 127},
    {"NoCommand", {}, 2},
};

INSTANTIATE_TEST_SUITE_P(NetnsRun, NetnsRunExit,
                         ::testing::ValuesIn(kExitCases), [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--inside") == 0)
    return report_inside(atoi(argv[2]));
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  self_path = n > 0 ? std::string(path, n) : argv[0];
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
