// The main of every test executable. A case that starts the core needs a
// process of its own (the core starts once per process and its socket table
// only grows), so when a run would take more than one case, as a test binary
// run by hand does, each case is run in a process of its own: this program
// again, with a filter that names that one case. ctest already runs one case
// per process (gtest_discover_tests), and so do the death tests' children:
// both run as usual.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kChildMark = "BREL_TEST_ONE_CASE";

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], flag, strlen(flag)) == 0) return true;
  }
  return false;
}

// Runs this program with extra arguments after the given ones; its standard
// output is returned when capture is set, else shown. Exit status, or -1.
int run_self(const std::vector<std::string>& args, bool capture,
             std::string* output) {
  int fds[2] = {-1, -1};
  if (capture && pipe(fds) != 0) return -1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (capture) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
    }
    setenv(kChildMark, "1", 1);
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  if (capture) {
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) output->append(buf, n);
    close(fds[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The full names of the cases the given arguments select, as
// --gtest_list_tests prints them.
std::vector<std::string> selected_cases(const std::vector<std::string>& args) {
  std::vector<std::string> list_args = args;
  list_args.push_back("--gtest_list_tests");
  std::string listing;
  if (run_self(list_args, true, &listing) != 0) return {};
  std::vector<std::string> cases;
  std::string suite;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    start = end + 1;
    std::string name = line.substr(0, line.find("  #"));
    if (name.empty()) continue;
    if (name[0] != ' ') {
      suite = name;  // ends with its '.'
    } else {
      cases.push_back(suite + name.substr(name.find_first_not_of(' ')));
    }
  }
  return cases;
}

// A filter without a pattern names at most one case, as ctest gives it.
bool names_one_case(int argc, char** argv) {
  const char* flag = "--gtest_filter=";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], flag, strlen(flag)) == 0) {
      return strpbrk(argv[i] + strlen(flag), "*?:-") == nullptr;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool as_usual = getenv(kChildMark) != nullptr ||
                        names_one_case(argc, argv) ||
                        has_flag(argc, argv, "--gtest_list_tests") ||
                        has_flag(argc, argv, "--gtest_internal_run_death_test");
  if (!as_usual) {
    std::vector<std::string> args(argv, argv + argc);
    std::vector<std::string> cases = selected_cases(args);
    if (cases.size() > 1) {
      printf(
          "Each case needs a process of its own (ctest --test-dir build runs "
          "them so): running the %zu cases one process each.\n",
          cases.size());
      std::vector<std::string> failed;
      for (const std::string& c : cases) {
        std::vector<std::string> one;
        for (const std::string& a : args) {
          if (a.rfind("--gtest_filter", 0) != 0) one.push_back(a);
        }
        one.push_back("--gtest_filter=" + c);
        if (run_self(one, false, nullptr) != 0) failed.push_back(c);
      }
      printf("\n%zu cases, one process each: %zu passed, %zu failed.\n",
             cases.size(), cases.size() - failed.size(), failed.size());
      for (const std::string& c : failed) printf("  FAILED  %s\n", c.c_str());
      return failed.empty() ? 0 : 1;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
