// The sliding windows of levels 5 (Go-Back-N) and 6 (Selective Repeat): the
// sender's and the receiver's state and every decision they take, as plain
// functions of that state, the PDU's numbers and the time they are given.
// Nothing here sends, receives, prints or reads a clock: the glue in
// window_transfer.cpp does, on the thread that owns the state (the client's
// application thread for a sender, the server's reception thread for a
// receiver).
//
// Numbers. Sequence numbers count messages, modulo the sequence space S
// (2^32 as built, BREL_SEQ_SPACE): the first data PDU carries the number the
// handshake started with (the SYN's, 0), the next one more, and so on.
// Acknowledgements:
//  - Go-Back-N: cumulative. ack_num is the last message received in order,
//    so it acknowledges that message and every one before it. A receiver
//    that has taken nothing yet acknowledges the number before the first
//    (S - 1), which every sender counts as a repeat.
//  - Selective Repeat: one per message, ack_num its own number.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

// Levels that use the window.
constexpr int BREL_LEVEL_GBN = 5;
constexpr int BREL_LEVEL_SR = 6;

// (n + k) modulo space, for n below space.
uint32_t seq_plus(uint32_t n, uint64_t k, uint64_t space);
// How many steps forward from `from` to `to`, modulo space (0 to space - 1).
uint64_t seq_distance(uint32_t from, uint32_t to, uint64_t space);

// Monotonic time in nanoseconds, as the glue reads it.
using WindowTime = int64_t;

// ---------------------------------------------------------------------------
// Sender
// ---------------------------------------------------------------------------

// One message in flight: its number, its own copy of the bytes (the caller's
// buffer is free once brel_send returns), and for Selective Repeat whether it
// is acknowledged and when its own timer runs out.
//
// Selective Repeat also measures and watches each message. sent is when its
// first copy left and copies how many have: only the ack of a message sent
// once is a round trip (the ack of a copy cannot say which copy it answers).
// Every copy of the window gets the next number of an order of sending
// (first_order, last_order). An acknowledgement answers one of its
// message's copies, the earliest that can have reached the receiver: its
// first, or the one it was last sent again for a gap (sure_order; the
// link keeps datagrams in order, so the gap showed every earlier copy or
// its acknowledgement lost). One that answers a copy which left after this
// message's last one shows a gap, counted in gap until the message is sent
// again for it.
struct WindowSlot {
  uint32_t seq = 0;
  std::vector<char> data;
  bool acked = false;
  WindowTime deadline = 0;
  WindowTime sent = 0;       // the first copy
  WindowTime last_sent = 0;  // the latest copy: its timer runs from there
  int copies = 0;
  uint64_t first_order = 0;
  uint64_t last_order = 0;
  int gap = 0;
  uint64_t sure_order = 0;
};

struct SenderWindow {
  uint32_t base = 0;  // oldest message not yet acknowledged (next if none)
  uint32_t next = 0;  // number of the next new message
  std::deque<WindowSlot> slots;  // base .. next - 1, in order
  // Go-Back-N's one timer, for the oldest message; running while in flight.
  WindowTime timer = 0;
  // Time-outs of the oldest message in a row with no acknowledgement that
  // moved the window: what brel_close gives up on.
  int stalled = 0;
  uint64_t sends = 0;  // copies sent so far, the order of sending
};

// A fresh window whose first message gets the number first.
SenderWindow sender_window(uint32_t first);

uint32_t in_flight(const SenderWindow& w);
bool window_full(const SenderWindow& w, int window);

// Puts a copy of the message into the window under the number next and
// starts its timer (Go-Back-N: the window's, if it was not running). The
// caller has checked that the window is not full. Returns the number.
uint32_t sender_add(SenderWindow& w, int level, uint64_t space,
                    const char* data, int size, WindowTime now, WindowTime rto);

enum class AckVerdict {
  kCumulative,  // Go-Back-N: this and every earlier message acknowledged
  kSelective,   // Selective Repeat: this message acknowledged
  kRepeat,      // a message already acknowledged, or older: nothing changes
  kOutside,     // a number never sent: nothing changes
};

struct AckStep {
  AckVerdict verdict;
  uint32_t acknowledged = 0;  // messages that left the window
  // Selective Repeat: the message was sent once, and this is its round trip.
  bool sampled = false;
  WindowTime rtt = 0;
};

// Takes an acknowledgement. The window slides over every message it frees
// (Selective Repeat: over the acknowledged ones at its base); Go-Back-N's
// timer restarts while messages remain in flight. Selective Repeat counts
// the gap this ack shows in each message still unacknowledged whose last
// copy left before the acknowledged message's sure_order.
// An ack_num among the `window` numbers before base is a repeat; any other
// number not in flight was never sent.
AckStep sender_ack(SenderWindow& w, int level, int window, uint64_t space,
                   uint32_t ack_num, WindowTime now, WindowTime rto);

// The messages to send again at time now, in order of their numbers, their
// timers restarted: Go-Back-N, every message in flight when its one timer
// has run out; Selective Repeat, each unacknowledged message whose own timer
// has. Counts a time-out of the oldest message in `stalled`.
std::vector<uint32_t> sender_expired(SenderWindow& w, int level, WindowTime now,
                                     WindowTime rto);

// Selective Repeat: the time-out changed to rto. Each unacknowledged
// message's timer runs out rto after its latest copy left: a doubling at
// one message's time-out puts off the other timers of the window too, which
// a moment's delay of every acknowledgement in flight (the machine busy
// elsewhere) would otherwise make run out together.
void sender_retime(SenderWindow& w, WindowTime rto);
// The time-out doubled because the oldest message's timer ran out: that
// timer stays run out (its copy goes now), every other one starts again
// from now with the doubled time-out, even if it had run out too, so that a
// moment when every acknowledgement was late (the peer or this thread kept
// from running) costs one copy, not the window.
void sender_backed_off(SenderWindow& w, WindowTime rto, WindowTime now);

// Selective Repeat: the messages whose gap has reached threshold (0: never),
// in order of their numbers, each counted as sent again now (a new copy, its
// gap counted afresh, its timer restarted).
std::vector<uint32_t> sender_gaps(SenderWindow& w, int threshold,
                                  WindowTime now, WindowTime rto);

// The slot of a message in flight (its number from base), or nullptr.
const WindowSlot* sender_slot(const SenderWindow& w, uint32_t seq,
                              uint64_t space);

// When the next timer runs out; false when nothing waits for an ack.
bool next_deadline(const SenderWindow& w, int level, WindowTime* when);

// ---------------------------------------------------------------------------
// Receiver
// ---------------------------------------------------------------------------

struct ReceiverWindow {
  uint32_t expected = 0;  // number of the next message to deliver
  // Selective Repeat: messages kept ahead of expected, by number.
  std::map<uint32_t, std::vector<char>> kept;
};

// A fresh receiver that first expects the number first.
ReceiverWindow receiver_window(uint32_t first);

enum class DataVerdict {
  kInOrder,    // the expected message: delivered (with any kept behind it)
  kKept,       // Selective Repeat: ahead inside the window, kept
  kDiscarded,  // Go-Back-N: ahead of the expected one, thrown away
  kRepeat,     // delivered or kept already: acknowledged again only
  kOutside,    // beyond the window: ignored, not acknowledged
};

struct DataStep {
  DataVerdict verdict = DataVerdict::kOutside;
  bool ack = false;      // send an acknowledgement
  uint32_t ack_num = 0;  // with this number
  // Payloads to deliver now, in order: the message itself first when it was
  // the expected one, then the kept ones it makes consecutive.
  std::vector<std::vector<char>> deliver;
  std::vector<uint32_t> delivered_kept;  // numbers of the kept ones
};

// Takes a data PDU numbered seq. Ahead of expected is tested before behind,
// as a receiver does: with a window above half the sequence space (Selective
// Repeat) or not below it (Go-Back-N), an old copy can pass for a new one.
DataStep receiver_data(ReceiverWindow& w, int level, int window, uint64_t space,
                       uint32_t seq, const char* data, int size);
