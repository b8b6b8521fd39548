// The link: the loss generator, the script of BREL_LINK, its counters and
// its delay queue. Every outgoing PDU passes through link_send (from
// IP_send, on any sending thread), which decides its fate and has the wire
// codec write each copy that leaves; the clock's waits (api/clock.cpp) hand
// the delayed datagrams to the socket when they fall due, through send_due,
// registered at the start. State below is shared by those threads and kept
// under link_mutex, except the script itself, which is written once by
// link_start (or link_script) before any other thread sends.
#include "api/link.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include "api/clock.hpp"
#include "api/link_control.hpp"
#include "config.hpp"
#include "messages/messages.hpp"

// ---------------------------------------------------------------------------
// The generator (unscripted: one draw per datagram, as shipped)
// ---------------------------------------------------------------------------

namespace {

// Where a datagram the link lets through goes: the core's send to the peer.
datagram_output output = nullptr;

// One copy onto the wire: the codec writes it and hands it to the output.
int put(const brel_pdu& pdu) {
  return output == nullptr ? -1 : wire_send(pdu, output);
}

// What a dropped or delayed PDU reports: its datagram's size, as if sent.
int datagram_size(const brel_pdu& pdu) {
  return pdu.payload.size + BREL_HEADER_SIZE;
}

}  // namespace

void link_set_output(datagram_output out) { output = out; }

bool loss_drops(int draw, unsigned short rate) {
  // A rate above 100 would overflow the threshold; it drops everything, as
  // 100 does.
  if (rate > 100) rate = 100;
  int lr_tresh = static_cast<int>(
      std::round(static_cast<double>(rate) / 100 * 2147483647));
  return draw <= lr_tresh;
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

// A PDU the link keeps beyond the call (a delayed copy) or changes (a
// corrupted one): its header and a payload of its own.
struct HeldPdu {
  brel_header header;
  std::vector<char> payload;

  explicit HeldPdu(const brel_pdu& pdu)
      : header(pdu.header),
        payload(pdu.payload.data, pdu.payload.data + pdu.payload.size) {}
  brel_pdu pdu() {
    return {header, {payload.data(), static_cast<int32_t>(payload.size())}};
  }
};

// The delay queue by due time (monotonic ns); equal times keep their order.
std::multimap<long long, HeldPdu>& delayed =
    *new std::multimap<long long, HeldPdu>;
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
    say<Msg::LINK_DELAYED_SENT>();
    put(delayed.begin()->second.pdu());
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

// What the link does with one PDU: the generator's draw or every rule
// naming it, combined.
struct Fate {
  bool drop = false;
  bool corrupt = false;
  int extra_copies = 0;
  long long delay_ms = -1;  // -1: not delayed
};

// The unscripted link: one draw of the generator for every datagram.
Fate generator_fate() {
  Fate f;
  f.drop = loss_drops(rand(), loss_rate);
  return f;
}

// The scripted link: the control channel's new rules taken, the PDU
// counted, then the generator (only with a loss rule) and the rules. A
// drop wins, each dup adds a copy, corrupt rules corrupt it once (a second
// flip would undo the first), delays add up. REQUIRES: link_mutex held.
Fate scripted_fate(LinkKind kind) {
  link_control_take(&script, counts, &loss_rate);
  ++counts[static_cast<int>(kind)];
  ++counts[static_cast<int>(LinkKind::ANY)];
  Fate f;
  if (loss_rate > 0 && loss_drops(rand(), loss_rate)) {
    f.drop = true;
    return f;
  }
  for (const LinkRule& r : script.rules) {
    if (r.kind != LinkKind::ANY && r.kind != kind) continue;
    if (!names(r, counts)) continue;
    switch (r.action) {
      case LinkAction::DROP:
        f.drop = true;
        break;
      case LinkAction::DUP:
        ++f.extra_copies;
        break;
      case LinkAction::CORRUPT:
        f.corrupt = true;
        break;
      case LinkAction::DELAY:
        f.delay_ms = std::min<long long>(std::max(f.delay_ms, 0LL) + r.delay_ms,
                                         LINK_MAX_DELAY_MS);
        break;
    }
  }
  return f;
}

// Does what fate says with pdu, each line of it first: the copies that
// leave now go to the codec, the delayed ones to the queue. REQUIRES:
// link_mutex held when the link is scripted.
int carry_out(const brel_pdu& pdu, const Fate& fate) {
  if (fate.drop) {
    say<Msg::LINK_LOSS>();
    return datagram_size(pdu);
  }
  // No payload (any# naming an acknowledgement), no byte to change: the
  // datagram goes as it is, and no line says otherwise. The sender's bytes
  // stay as they are: a copy is changed.
  brel_pdu out = pdu;
  std::optional<HeldPdu> changed;
  if (fate.corrupt && pdu.payload.size > 0) {
    out = changed.emplace(pdu).pdu();
    out.payload.data[0] ^= 1;
    say<Msg::LINK_CORRUPT>();
  }
  for (int i = 0; i < fate.extra_copies; ++i) {
    say<Msg::LINK_DUPLICATE>();
  }
  const int copies = 1 + fate.extra_copies;
  if (fate.delay_ms >= 0) {
    say<Msg::LINK_DELAY>(fate.delay_ms);
    const long long due = clock_now_ns() + fate.delay_ms * 1000000LL;
    for (int i = 0; i < copies; ++i) {
      // A full queue loses the copy rather than grow without end.
      if (delayed.size() >= link_delay_queue) {
        say<Msg::LINK_DELAY_QUEUE_FULL>(link_delay_queue);
        continue;
      }
      delayed.emplace(due, HeldPdu(out));
    }
    arm_timer();
    return datagram_size(pdu);
  }
  int sent = put(out);
  for (int i = 0; i < fate.extra_copies; ++i) put(out);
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
  // A scripted link's counters and queue, and every copy it sends, are
  // under the mutex; the unscripted one draws and sends without it.
  if (scripted) pthread_mutex_lock(&link_mutex);
  const Fate fate =
      scripted ? scripted_fate(link_kind(pdu.header)) : generator_fate();
  const int sent = carry_out(pdu, fate);
  if (scripted) pthread_mutex_unlock(&link_mutex);
  return sent;
}

void link_send_due() {
  if (timer_fd >= 0) send_due();
}
