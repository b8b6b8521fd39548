// The link's control channel: the grammar of a control message (the link
// script's, with "next KIND" targets), the socket named by
// BREL_LINK_CONTROL, its reader thread and the queue of accepted rules the
// link takes before each datagram (see link_control.hpp). The reader thread
// is the only one touching the socket; the queue is kept under queue_mutex,
// always taken after the link's own mutex, never before.
#include "api/link_control.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "messages/messages.hpp"

// ---------------------------------------------------------------------------
// The grammar
// ---------------------------------------------------------------------------

namespace {

bool is_word_char(char c) { return isalpha(static_cast<unsigned char>(c)); }

// The word starting at i (letters only), or "" when none starts there.
std::string word_at(const std::string& s, size_t i) {
  size_t end = i;
  while (end < s.size() && is_word_char(s[end])) ++end;
  return s.substr(i, end - i);
}

size_t skip_blanks(const std::string& s, size_t i, size_t end) {
  while (i < end && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

bool is_action(const std::string& w) {
  return w == "drop" || w == "dup" || w == "corrupt" || w == "delay";
}

bool is_kind(const std::string& w) {
  return w == "data" || w == "ack" || w == "syn" || w == "synack" || w == "any";
}

}  // namespace

// "ACTION next KIND" is handed to the script's parser as "ACTION KIND#1",
// written over the same columns so that every position after it, and so
// every message, stays the user's own; the rules that came from "next" lose
// their ranges afterwards. "next" followed by no kind is blanked out, and
// the parser names what stands where the kind should be.
bool parse_link_control(const std::string& text, LinkScript* rules,
                        std::string* error) {
  std::string script = text;
  if (!script.empty() && script.back() == '\n') script.pop_back();
  std::vector<size_t> next_rules;       // their places among the rules
  std::vector<size_t> after_next_kind;  // where each one's kind ends
  // Where each rewritten kind now starts and where the user wrote it: the
  // "#1" moves it two columns or more to the left.
  std::vector<std::pair<size_t, size_t>> moved_kinds;
  size_t rule = 0;
  size_t start = 0;
  while (start <= script.size()) {
    size_t end = script.find(';', start);
    if (end == std::string::npos) end = script.size();
    size_t at = skip_blanks(script, start, end);
    const std::string action = word_at(script, at);
    if (is_action(action)) {
      size_t next_at = skip_blanks(script, at + action.size(), end);
      if (word_at(script, next_at) == "next") {
        size_t kind_at = skip_blanks(script, next_at + 4, end);
        const std::string kind = word_at(script, kind_at);
        if (is_kind(kind)) {
          const size_t kind_end = kind_at + kind.size();
          // Blanks ahead of the target, none inside it: KIND#N is one word.
          std::string over = kind + "#1";
          over.insert(0, kind_end - next_at - over.size(), ' ');
          script.replace(next_at, over.size(), over);
          moved_kinds.emplace_back(kind_end - kind.size() - 2, kind_at);
          next_rules.push_back(rule);
          after_next_kind.push_back(kind_end);
        } else {
          script.replace(next_at, 4, "    ");
        }
      }
      ++rule;
    }
    start = end + 1;
  }
  LinkScript parsed;
  if (!parse_link_script(script, &parsed, error)) {
    // A message about a moved kind (corrupt next ack) names the user's
    // column.
    for (const auto& [now, was] : moved_kinds) {
      const std::string at = "at " + std::to_string(now + 1) + ":";
      if (error->compare(0, at.size(), at) == 0) {
        error->replace(0, at.size(), "at " + std::to_string(was + 1) + ":");
        break;
      }
    }
    return false;
  }
  for (size_t i = 0; i < next_rules.size(); ++i) {
    LinkRule& r = parsed.rules[next_rules[i]];
    // "next ack,2" or "next ack-3" read as ranges after the "#1" put there.
    if (r.ranges.size() != 1 || r.ranges[0].second != 1) {
      const size_t pos = after_next_kind[i];
      *error = "at " + std::to_string(pos + 1) +
               ": expected ';' or the end of the script, found '" +
               script.substr(pos, 1) + "'";
      return false;
    }
    r.ranges.clear();
  }
  *rules = parsed;
  return true;
}

// ---------------------------------------------------------------------------
// The channel
// ---------------------------------------------------------------------------

namespace {

constexpr size_t MAX_MESSAGE = 4096;

int control_fd = -1;
pthread_mutex_t queue_mutex = PTHREAD_MUTEX_INITIALIZER;
// Accepted, not yet taken by the link. Never destroyed: the reader and a
// sending thread may still use it while the main thread's exit runs.
std::vector<LinkScript>& queue = *new std::vector<LinkScript>;
std::atomic<bool> queued{false};
// Per action and kind, the last datagram number a "next" rule took: a
// second "drop next ack" before the first was used takes the ACK after.
// REQUIRES: the link's mutex held.
uint64_t claimed[4][5] = {};

void answer(const std::string& reply, const sockaddr_un& to, socklen_t len) {
  // A sender without a name of its own cannot be answered.
  if (len <= sizeof(sa_family_t)) return;
  sendto(control_fd, reply.data(), reply.size(), MSG_DONTWAIT,
         reinterpret_cast<const sockaddr*>(&to), len);
}

void* read_control(void*) {
  std::vector<char> buffer(MAX_MESSAGE + 1);
  for (;;) {
    sockaddr_un from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(control_fd, buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (static_cast<size_t>(n) > MAX_MESSAGE) {
      answer("refused: longer than " + std::to_string(MAX_MESSAGE) + " bytes",
             from, len);
      continue;
    }
    LinkScript rules;
    std::string error;
    if (!parse_link_control(std::string(buffer.data(), n), &rules, &error)) {
      answer("refused: " + error, from, len);
      continue;
    }
    pthread_mutex_lock(&queue_mutex);
    queue.push_back(std::move(rules));
    queued.store(true, std::memory_order_release);
    pthread_mutex_unlock(&queue_mutex);
    answer("ok", from, len);
  }
}

// A descriptor above 2, as the link's others: a process started with 0, 1
// or 2 closed must not get its channel there.
int open_socket() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

[[noreturn]] void refuse(const char* path, const char* why) {
  say<Msg::LINK_CONTROL_REFUSED>(path, why);
  exit(1);
}

}  // namespace

bool link_control_start() {
  const char* path = getenv("BREL_LINK_CONTROL");
  if (path == nullptr || path[0] == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) refuse(path, "path too long");
  strcpy(addr.sun_path, path);
  control_fd = open_socket();
  if (control_fd < 0) refuse(path, strerror(errno));
  if (bind(control_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    refuse(path, strerror(errno));
  }
  // The reader takes no signal: they stay the program's threads' as before.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t reader;
  int failed = pthread_create(&reader, &attr, read_control, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (failed != 0) refuse(path, strerror(failed));
  return true;
}

void link_control_take(LinkScript* script, const uint64_t* counts,
                       unsigned short* loss_rate) {
  if (!queued.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&queue_mutex);
  std::vector<LinkScript> taken;
  taken.swap(queue);
  queued.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&queue_mutex);
  for (LinkScript& rules : taken) {
    if (rules.has_seed) srand(rules.seed);
    if (rules.has_loss) *loss_rate = rules.loss;
    for (LinkRule& r : rules.rules) {
      if (r.ranges.empty()) {
        const int kind = static_cast<int>(r.kind);
        uint64_t& last = claimed[static_cast<int>(r.action)][kind];
        last = std::max(last, counts[kind]) + 1;
        r.ranges.emplace_back(last, last);
      }
      script->rules.push_back(std::move(r));
    }
  }
}
