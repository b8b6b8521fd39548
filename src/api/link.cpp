// The link: the loss generator, the script of BREL_LINK, its counters and
// its delay queue. Every outgoing datagram passes through link_send (from
// IP_send, on any sending thread); the clock's waits (api/clock.cpp) hand
// the delayed datagrams to the socket when they fall due, through send_due,
// registered at the start. State below is shared by those threads and kept
// under link_mutex, except the script itself, which is written once by
// link_start (or link_script) before any other thread sends.
#include "api/link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "api/brel_core.hpp"
#include "api/clock.hpp"
#include "api/link_control.hpp"
#include "api/wire.hpp"
#include "messages/messages.hpp"

#ifndef BREL_LOSS_RATE
#define BREL_LOSS_RATE 20
#endif

#ifndef BREL_DELAY_QUEUE
#define BREL_DELAY_QUEUE 16384
#endif

unsigned short loss_rate = BREL_LOSS_RATE;
unsigned int link_delay_queue = BREL_DELAY_QUEUE;

// ---------------------------------------------------------------------------
// The generator (unscripted: one draw per datagram, as shipped)
// ---------------------------------------------------------------------------

void set_loss_rate(unsigned short rate) { loss_rate = rate; }

namespace {
// Where a datagram the link lets through goes: the core's send to the peer.
link_output output = nullptr;
}  // namespace

void link_set_output(link_output out) { output = out; }

int full_send(brel_payload buff) {
  return output == nullptr ? -1 : output(buff.data, buff.size);
}

bool loss_drops(int draw, unsigned short rate) {
  // A rate above 100 would overflow the threshold; it drops everything, as
  // 100 does.
  if (rate > 100) rate = 100;
  int lr_tresh = static_cast<int>(
      std::round(static_cast<double>(rate) / 100 * 2147483647));
  return draw <= lr_tresh;
}

int brel_core_send(brel_payload buff) {
  int random = rand();
  if (loss_drops(random, loss_rate)) {
    say<Msg::LINK_LOSS>();
    return buff.size;
  }
  return full_send(buff);
}

// ---------------------------------------------------------------------------
// The script's grammar
// ---------------------------------------------------------------------------

namespace {

constexpr uint64_t MAX_COUNT = 4294967295ULL;

struct Token {
  enum Type { END, WORD, NUMBER, PUNCT } type;
  std::string text;
  size_t pos;       // from 1
  size_t blank_at;  // the first blank right before it (from 1), 0 for none
};

// Words are letters, numbers digits, anything else one character; blanks
// only separate.
std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  size_t i = 0;
  size_t blank_at = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t') {
      if (blank_at == 0) blank_at = i + 1;
      ++i;
      continue;
    }
    size_t start = i;
    Token::Type type = Token::PUNCT;
    if (isalpha(c)) {
      type = Token::WORD;
      while (i < s.size() && isalpha(static_cast<unsigned char>(s[i]))) ++i;
    } else if (isdigit(c)) {
      type = Token::NUMBER;
      while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
    } else {
      ++i;
    }
    out.push_back({type, s.substr(start, i - start), start + 1, blank_at});
    blank_at = 0;
  }
  out.push_back({Token::END, "", s.size() + 1, blank_at});
  return out;
}

// A token as the error shows it: bytes outside printable ASCII as \xNN, so
// that the environment cannot put control sequences on the terminal.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(const std::string& text)
      : text_(text), tokens_(tokenize(text)) {}

  bool parse(LinkScript* script, std::string* error) {
    error_ = error;
    for (;;) {
      if (!peek_is(";") && peek().type != Token::END && !rule(script)) {
        return false;
      }
      if (peek().type == Token::END) return true;
      if (!peek_is(";")) return fail("';' or the end of the script");
      next();
    }
  }

 private:
  const Token& peek() const { return tokens_[at_]; }
  const Token& next() { return tokens_[at_++]; }
  bool peek_is(const char* punct) const {
    return peek().type == Token::PUNCT && peek().text == punct;
  }

  bool fail(const std::string& expected) {
    return fail_at(peek().pos, expected, peek().text);
  }
  bool fail_at(size_t pos, const std::string& expected,
               const std::string& found) {
    *error_ = "at " + std::to_string(pos) + ": expected " + expected +
              ", found '" + shown(found) + "'";
    return false;
  }

  // KIND#N is one word: a blank before a token that would continue it is
  // refused where it stands, so that "data#1 -3" is not read as "data#1-3".
  bool blank_inside() {
    return fail_at(peek().blank_at, "no blank inside KIND#N",
                   text_.substr(peek().blank_at - 1, 1));
  }

  // loss and seed set the generator once: a second one is refused rather
  // than one of the two silently kept.
  bool first(size_t* at, const char* name) {
    if (*at == 0) {
      *at = peek().pos;
      return true;
    }
    return fail(std::string("no second ") + name + " rule (one at " +
                std::to_string(*at) + ")");
  }

  // A whole number in [lo, hi], or an error naming what was expected.
  bool number(uint64_t lo, uint64_t hi, const std::string& expected,
              uint64_t* value) {
    const Token& t = peek();
    if (t.type != Token::NUMBER || t.text.size() > 19) return fail(expected);
    uint64_t v = std::stoull(t.text);
    if (v < lo || v > hi) return fail(expected);
    *value = v;
    next();
    return true;
  }

  bool rule(LinkScript* script) {
    const Token& word = peek();
    const std::string w = word.type == Token::WORD ? word.text : "";
    uint64_t v = 0;
    if (w == "loss") {
      if (!first(&loss_at_, "loss")) return false;
      next();
      if (!number(0, 100, "a loss rate (0-100)", &v)) return false;
      script->has_loss = true;
      script->loss = static_cast<unsigned short>(v);
      return true;
    }
    if (w == "seed") {
      if (!first(&seed_at_, "seed")) return false;
      next();
      if (!number(0, 4294967295ULL, "a seed (0-4294967295)", &v)) return false;
      script->has_seed = true;
      script->seed = static_cast<unsigned int>(v);
      return true;
    }
    LinkRule r{};
    if (w == "drop") {
      r.action = LinkAction::DROP;
    } else if (w == "dup") {
      r.action = LinkAction::DUP;
    } else if (w == "corrupt") {
      r.action = LinkAction::CORRUPT;
    } else if (w == "delay") {
      r.action = LinkAction::DELAY;
    } else {
      return fail("a rule (loss, seed, drop, dup, corrupt, delay)");
    }
    next();
    if (!target(&r)) return false;
    if (r.action == LinkAction::DELAY) {
      if (!number(0, LINK_MAX_DELAY_MS, "a delay in ms (0-600000)", &v)) {
        return false;
      }
      r.delay_ms = static_cast<int>(v);
    }
    script->rules.push_back(r);
    return true;
  }

  // KIND#N[-M][,N[-M]...]
  bool target(LinkRule* r) {
    static const std::pair<const char*, LinkKind> kinds[] = {
        {"data", LinkKind::DATA},
        {"ack", LinkKind::ACK},
        {"syn", LinkKind::SYN},
        {"synack", LinkKind::SYNACK},
        {"any", LinkKind::ANY}};
    bool found = false;
    if (peek().type == Token::WORD) {
      for (const auto& [name, kind] : kinds) {
        if (peek().text == name) {
          r->kind = kind;
          found = true;
        }
      }
    }
    if (!found) return fail("a kind (data, ack, syn, synack, any)");
    // Acknowledgements and the handshake's datagrams carry no payload:
    // there is no byte to corrupt.
    if (r->action == LinkAction::CORRUPT && r->kind != LinkKind::DATA &&
        r->kind != LinkKind::ANY) {
      return fail("a kind with a payload to corrupt (data, any)");
    }
    next();
    if (peek_is("#") && peek().blank_at != 0) return blank_inside();
    if (!peek_is("#")) return fail("'#'");
    for (;;) {
      next();  // '#' or ','
      if (peek().type == Token::NUMBER && peek().blank_at != 0) {
        return blank_inside();
      }
      uint64_t lo = 0;
      uint64_t hi = 0;
      if (!number(1, MAX_COUNT, "a datagram number (from 1)", &lo)) {
        return false;
      }
      hi = lo;
      if (peek_is("-")) {
        if (peek().blank_at != 0) return blank_inside();
        next();
        if (peek().type == Token::NUMBER && peek().blank_at != 0) {
          return blank_inside();
        }
        if (!number(lo, MAX_COUNT,
                    "the end of the range (from " + std::to_string(lo) + ")",
                    &hi)) {
          return false;
        }
      }
      r->ranges.emplace_back(lo, hi);
      if (!peek_is(",")) return true;
      if (peek().blank_at != 0) return blank_inside();
    }
  }

  const std::string& text_;
  std::vector<Token> tokens_;
  size_t at_ = 0;
  std::string* error_ = nullptr;
  size_t loss_at_ = 0;  // where the loss rule stands, 0 before it
  size_t seed_at_ = 0;
};

}  // namespace

bool parse_link_script(const std::string& text, LinkScript* script,
                       std::string* error) {
  LinkScript parsed;
  if (!Parser(text).parse(&parsed, error)) return false;
  *script = parsed;
  return true;
}

// ---------------------------------------------------------------------------
// The scripted link
// ---------------------------------------------------------------------------

namespace {

bool started = false;
bool scripted = false;
// The script and the delay queue are never destroyed: a thread still in the
// link when the main thread exits (a server's reception thread handing over
// a delayed datagram) must not find them freed under it by exit's
// destructors. What the queue holds then is lost with the process.
LinkScript& script = *new LinkScript;

pthread_mutex_t link_mutex = PTHREAD_MUTEX_INITIALIZER;
// Datagrams handed to the link, per kind (DATA..SYNACK) and in all (ANY).
uint64_t counts[5] = {0, 0, 0, 0, 0};
// The delay queue by due time (monotonic ns); equal times keep their order.
std::multimap<long long, std::vector<char>>& delayed =
    *new std::multimap<long long, std::vector<char>>;
// Readable once the earliest delayed datagram is due; -1 without a delay
// rule.
int timer_fd = -1;

bool names(const LinkRule& r, const uint64_t* count) {
  uint64_t n = count[static_cast<int>(r.kind)];
  for (const auto& [lo, hi] : r.ranges) {
    if (n >= lo && n <= hi) return true;
  }
  return false;
}

// Arms the timer for the earliest queued datagram, or disarms it.
// REQUIRES: link_mutex held.
void arm_timer() {
  itimerspec when{};
  if (!delayed.empty()) {
    long long due = delayed.begin()->first;
    if (due <= 0) due = 1;  // 0 would disarm
    when.it_value.tv_sec = static_cast<time_t>(due / 1000000000LL);
    when.it_value.tv_nsec = static_cast<long>(due % 1000000000LL);
  }
  timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

// Sends every queued datagram that is due, in order.
void send_due() {
  pthread_mutex_lock(&link_mutex);
  uint64_t expirations = 0;
  while (read(timer_fd, &expirations, sizeof expirations) > 0) {
  }
  const long long now = clock_now_ns();
  while (!delayed.empty() && delayed.begin()->first <= now) {
    std::vector<char>& bytes = delayed.begin()->second;
    say<Msg::LINK_DELAYED_SENT>();
    full_send({bytes.data(), static_cast<int32_t>(bytes.size())});
    delayed.erase(delayed.begin());
  }
  arm_timer();
  pthread_mutex_unlock(&link_mutex);
}

// A descriptor above 2 (as the socket: a process started with 0, 1 or 2
// closed must not get its timer there), close-on-exec, non-blocking.
int open_timer() {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// One datagram through the script. REQUIRES: link_mutex held.
int scripted_send(brel_payload buff, LinkKind kind) {
  link_control_take(&script, counts, &loss_rate);
  ++counts[static_cast<int>(kind)];
  ++counts[static_cast<int>(LinkKind::ANY)];
  if (loss_rate > 0 && loss_drops(rand(), loss_rate)) {
    say<Msg::LINK_LOSS>();
    return buff.size;
  }
  // What every rule naming the datagram asks, combined: a drop wins, each
  // dup adds a copy, corrupt rules corrupt it once (a second flip would undo
  // the first), delays add up.
  bool drop = false, corrupt = false;
  int extra_copies = 0;
  long long delay_ms = -1;  // -1: not delayed
  for (const LinkRule& r : script.rules) {
    if (r.kind != LinkKind::ANY && r.kind != kind) continue;
    if (!names(r, counts)) continue;
    switch (r.action) {
      case LinkAction::DROP:
        drop = true;
        break;
      case LinkAction::DUP:
        ++extra_copies;
        break;
      case LinkAction::CORRUPT:
        corrupt = true;
        break;
      case LinkAction::DELAY:
        delay_ms = std::min<long long>(std::max(delay_ms, 0LL) + r.delay_ms,
                                       LINK_MAX_DELAY_MS);
        break;
    }
  }
  if (drop) {
    say<Msg::LINK_LOSS>();
    return buff.size;
  }
  // No payload (any# naming an acknowledgement), no byte to change: the
  // datagram goes as it is, and no line says otherwise.
  if (corrupt && buff.size > BREL_HEADER_SIZE) {
    buff.data[BREL_HEADER_SIZE] ^= 1;
    say<Msg::LINK_CORRUPT>();
  }
  for (int i = 0; i < extra_copies; ++i) {
    say<Msg::LINK_DUPLICATE>();
  }
  const int copies = 1 + extra_copies;
  if (delay_ms >= 0) {
    say<Msg::LINK_DELAY>(delay_ms);
    const long long due = clock_now_ns() + delay_ms * 1000000LL;
    for (int i = 0; i < copies; ++i) {
      // A full queue loses the copy rather than grow without end.
      if (delayed.size() >= link_delay_queue) {
        say<Msg::LINK_DELAY_QUEUE_FULL>(link_delay_queue);
        continue;
      }
      delayed.emplace(due, std::vector<char>(buff.data, buff.data + buff.size));
    }
    arm_timer();
    return buff.size;
  }
  int sent = full_send(buff);
  for (int i = 0; i < extra_copies; ++i) full_send(buff);
  return sent;
}

}  // namespace

LinkKind link_kind(const brel_header& h) {
  const bool syn = h.syn != 0;
  const bool ack = h.ack != 0;
  if (syn && ack) return LinkKind::SYNACK;
  if (syn) return LinkKind::SYN;
  if (ack) return LinkKind::ACK;
  return LinkKind::DATA;
}

namespace {

// Makes parsed the link's script. REQUIRES: no other thread sends yet.
void use_script(const LinkScript& parsed) {
  script = parsed;
  scripted = true;
  loss_rate = script.loss;  // 0 without a loss rule
  if (script.has_seed) srand(script.seed);
  // A control channel scripts the link (no rule yet: nothing dropped, no
  // draw) and may bring a delay at any time.
  bool delays = link_control_start();
  for (const LinkRule& r : script.rules) {
    delays = delays || r.action == LinkAction::DELAY;
  }
  if (delays && timer_fd < 0) {
    timer_fd = open_timer();
    if (timer_fd < 0) {
      say<Msg::LINK_NO_TIMER>(strerror(errno));
      exit(1);
    }
    clock_hold(timer_fd, send_due);
  }
}

}  // namespace

void link_start() {
  if (started) return;
  started = true;
  const char* text = getenv("BREL_LINK");
  const char* control = getenv("BREL_LINK_CONTROL");
  if (text == nullptr) text = "";
  if (text[0] == '\0' && (control == nullptr || control[0] == '\0')) return;
  LinkScript parsed;
  std::string error;
  if (!parse_link_script(text, &parsed, &error)) {
    say<Msg::LINK_SCRIPT_ERROR>(error.c_str());
    exit(1);
  }
  use_script(parsed);
}

bool link_script(const std::string& text, std::string* error) {
  LinkScript parsed;
  if (!parse_link_script(text, &parsed, error)) return false;
  started = true;  // BREL_LINK is not read after this
  use_script(parsed);
  return true;
}

int link_send(const brel_pdu& pdu) {
  brel_payload datagram = get_full_stream(pdu);
  if (datagram.data == nullptr) return -1;
  int sent = 0;
  if (!scripted) {
    sent = brel_core_send(datagram);
  } else {
    pthread_mutex_lock(&link_mutex);
    sent = scripted_send(datagram, link_kind(pdu.header));
    pthread_mutex_unlock(&link_mutex);
  }
  free(datagram.data);
  return sent;
}

void link_send_due() {
  if (timer_fd >= 0) send_due();
}
