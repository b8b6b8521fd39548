// The windows' state and decisions (see window.hpp). Pure: called with the
// state by the thread that owns it, and nothing else.
#include "window.hpp"

// Keeps the books of both windows, with all message numbers taken modulo space. On the sending
// side, sender_add appends a slot, sender_ack marks slots and has slide drop the acknowledged
// front, and sender_expired and sender_gaps restart timers and return the numbers that the caller
// must then send. Slots are consecutive from base, so a distance from base is also an index into
// slots. On the receiving side, receiver_data decides what to deliver and which number to
// acknowledge.
uint32_t seq_plus(uint32_t n, uint64_t k, uint64_t space) {
  return static_cast<uint32_t>((static_cast<uint64_t>(n) + k % space) % space);
}

uint64_t seq_distance(uint32_t from, uint32_t to, uint64_t space) {
  // Adding space first keeps the unsigned subtraction from wrapping: from 7 to 1 in a space of 8
  // is (1 + 8 - 7) % 8 = 2.
  return (static_cast<uint64_t>(to) + space - from) % space;
}

// ---------------------------------------------------------------------------
// Sender
// ---------------------------------------------------------------------------

SenderWindow sender_window(uint32_t first) {
  SenderWindow w;
  w.base = first;
  w.next = first;
  return w;
}

uint32_t in_flight(const SenderWindow& w) {
  // At level 6 this includes messages acknowledged out of order, which hold their place until base
  // passes them.
  return static_cast<uint32_t>(w.slots.size());
}

bool window_full(const SenderWindow& w, int window) {
  return in_flight(w) >= static_cast<uint32_t>(window);
}

uint32_t sender_add(SenderWindow& w, int level, uint64_t space,
                    const char* data, int size, WindowTime now,
                    WindowTime rto) {
  WindowSlot slot;
  slot.seq = w.next;
  // With size 0 or less the data stays empty, but the message still takes a number and a slot.
  if (size > 0) slot.data.assign(data, data + size);
  slot.deadline = now + rto;
  slot.sent = now;
  slot.last_sent = now;
  slot.copies = 1;
  slot.first_order = slot.last_order = slot.sure_order = ++w.sends;
  // Must come before push_back: after it slots is not empty and the timer would not start.
  if (level == BREL_LEVEL_GBN && w.slots.empty()) w.timer = now + rto;
  w.slots.push_back(std::move(slot));
  // The space is larger than the window, so next never meets base.
  w.next = seq_plus(w.next, 1, space);
  return w.slots.back().seq;
}

namespace {

// A copy of slot leaves now: its timer restarts, its gap is counted afresh.
void sent_again(SenderWindow& w, WindowSlot& slot, WindowTime now,
                WindowTime rto) {
  slot.deadline = now + rto;
  slot.last_sent = now;
  ++slot.copies;
  // sure_order stays as it was, since after a time-out an earlier copy may still be the one
  // acknowledged; sender_gaps alone moves it.
  slot.last_order = ++w.sends;
  slot.gap = 0;
}

// Drops the acknowledged messages at the base; how many left.
uint32_t slide(SenderWindow& w) {
  uint32_t freed = 0;
  while (!w.slots.empty() && w.slots.front().acked) {
    w.slots.pop_front();
    ++freed;
  }
  // An empty window puts base level with next, so the next slot added is again at distance 0.
  w.base = w.slots.empty() ? w.next : w.slots.front().seq;
  return freed;
}

}  // namespace

AckStep sender_ack(SenderWindow& w, int level, int window, uint64_t space,
                   uint32_t ack_num, WindowTime now, WindowTime rto) {
  const uint64_t d = seq_distance(w.base, ack_num, space);
  // Numbers before base wrap to a large distance and land here too. With base 5, 3 in flight,
  // window 4 and space 16, ack 3 gives d = 14 and behind = 2, a repeat; ack 9 gives d = 4 and
  // behind = 12, outside.
  if (d >= in_flight(w)) {
    const uint64_t behind = seq_distance(ack_num, w.base, space);
    bool repeat = behind >= 1 && behind <= static_cast<uint64_t>(window);
    return {repeat ? AckVerdict::kRepeat : AckVerdict::kOutside, 0};
  }
  AckStep step{AckVerdict::kCumulative, 0};
  if (level == BREL_LEVEL_GBN) {
    for (uint64_t i = 0; i <= d; ++i) w.slots[i].acked = true;
  } else {
    WindowSlot& acked = w.slots[d];
    if (acked.acked) return {AckVerdict::kRepeat, 0};
    acked.acked = true;
    step.verdict = AckVerdict::kSelective;
    if (acked.copies == 1) {
      step.sampled = true;
      step.rtt = now - acked.sent;
    }
    for (WindowSlot& s : w.slots) {
      // With copies sent in order 1, 2, 3, the ack of the third message adds a gap to the first
      // two. Had the first been sent again as copy 4, it would get none.
      if (!s.acked && s.last_order < acked.sure_order) ++s.gap;
    }
  }
  step.acknowledged = slide(w);
  if (step.acknowledged > 0) {
    // At level 6 the ack of a later message frees nothing, so stalled keeps its count while the
    // oldest is missing.
    w.stalled = 0;
    if (level == BREL_LEVEL_GBN) w.timer = w.slots.empty() ? 0 : now + rto;
  }
  return step;
}

std::vector<uint32_t> sender_expired(SenderWindow& w, int level, WindowTime now,
                                     WindowTime rto) {
  std::vector<uint32_t> again;
  if (w.slots.empty()) return again;
  if (level == BREL_LEVEL_GBN) {
    if (now < w.timer) return again;
    for (const WindowSlot& s : w.slots) again.push_back(s.seq);
    // Only the shared timer moves; the slots' own times and copy counts are read by sender_ack at
    // level 6 alone.
    w.timer = now + rto;
    ++w.stalled;
    return again;
  }
  // The slot at the base is never acknowledged: slide() drops those.
  if (now >= w.slots.front().deadline) ++w.stalled;
  // Runs after the stalled test, because sent_again moves the oldest message's deadline.
  for (WindowSlot& s : w.slots) {
    if (!s.acked && now >= s.deadline) {
      again.push_back(s.seq);
      sent_again(w, s, now, rto);
    }
  }
  return again;
}

void sender_retime(SenderWindow& w, WindowTime rto) {
  for (WindowSlot& s : w.slots) {
    // A shorter rto can put a deadline in the past; the next sender_expired then returns that
    // message.
    if (!s.acked) s.deadline = s.last_sent + rto;
  }
}

void sender_backed_off(SenderWindow& w, WindowTime rto, WindowTime now) {
  for (WindowSlot& s : w.slots) {
    if (!s.acked) s.deadline = now + rto;
  }
  // Overrides what the loop just gave the oldest, so sender_expired called with the same now
  // returns that one message.
  if (!w.slots.empty()) w.slots.front().deadline = now;
}

std::vector<uint32_t> sender_gaps(SenderWindow& w, int threshold,
                                  WindowTime now, WindowTime rto) {
  std::vector<uint32_t> again;
  // Without this test a threshold of 0 would match every unacknowledged message.
  if (threshold <= 0) return again;
  for (WindowSlot& s : w.slots) {
    if (!s.acked && s.gap >= threshold) {
      again.push_back(s.seq);
      sent_again(w, s, now, rto);
      // Must follow sent_again, which sets last_order. From here an ack of this message is taken
      // to answer this new copy.
      s.sure_order = s.last_order;
    }
  }
  return again;
}

const WindowSlot* sender_slot(const SenderWindow& w, uint32_t seq,
                              uint64_t space) {
  uint64_t d = seq_distance(w.base, seq, space);
  // The pointer leads into the window and is good until that slot is dropped.
  return d < w.slots.size() ? &w.slots[d] : nullptr;
}

bool next_deadline(const SenderWindow& w, int level, WindowTime* when) {
  if (w.slots.empty()) return false;
  if (level == BREL_LEVEL_GBN) {
    *when = w.timer;
    return true;
  }
  bool found = false;
  for (const WindowSlot& s : w.slots) {
    // found is tested first because *when holds nothing usable until a deadline has been stored.
    if (!s.acked && (!found || s.deadline < *when)) {
      *when = s.deadline;
      found = true;
    }
  }
  return found;
}

// ---------------------------------------------------------------------------
// Receiver
// ---------------------------------------------------------------------------

ReceiverWindow receiver_window(uint32_t first) {
  ReceiverWindow w;
  w.expected = first;
  return w;
}

DataStep receiver_data(ReceiverWindow& w, int level, int window, uint64_t space,
                       uint32_t seq, const char* data, int size) {
  const uint64_t ahead = seq_distance(w.expected, seq, space);
  const uint64_t behind = seq_distance(seq, w.expected, space);
  const uint64_t wide = static_cast<uint64_t>(window);
  // One step back without going below zero: expected 0 in a space of 8 gives 7.
  const uint32_t last_in_order = seq_plus(w.expected, space - 1, space);
  DataStep step;
  step.verdict = DataVerdict::kOutside;
  if (ahead == 0) {
    step.verdict = DataVerdict::kInOrder;
    step.deliver.emplace_back(data, data + (size > 0 ? size : 0));
    step.ack = true;
    // The kept messages released below were acknowledged when they arrived, so only seq is named.
    step.ack_num = seq;
    w.expected = seq_plus(w.expected, 1, space);
    // With expected 4 and 5, 6 and 8 kept, the arrival of 4 delivers 4, 5, 6 and leaves expected
    // at 7; 8 stays. Looking up by number carries the run across the wrap to 0.
    for (auto it = w.kept.find(w.expected); it != w.kept.end();
         it = w.kept.find(w.expected)) {
      step.deliver.push_back(std::move(it->second));
      step.delivered_kept.push_back(it->first);
      w.kept.erase(it);
      w.expected = seq_plus(w.expected, 1, space);
    }
    return step;
  }
  // ahead is at least 1 here, so a window of 4 takes distances 1 to 3.
  if (ahead < wide) {
    step.ack = true;
    if (level == BREL_LEVEL_GBN) {
      step.verdict = DataVerdict::kDiscarded;
      step.ack_num = last_in_order;
    } else if (w.kept.count(seq) != 0) {
      // The bytes kept first stay; the new copy's are ignored.
      step.verdict = DataVerdict::kRepeat;
      step.ack_num = seq;
    } else {
      step.verdict = DataVerdict::kKept;
      step.ack_num = seq;
      w.kept.emplace(seq,
                     std::vector<char>(data, data + (size > 0 ? size : 0)));
    }
    return step;
  }
  if (behind >= 1 && behind <= wide) {
    step.verdict = DataVerdict::kRepeat;
    // Without this answer, a sender whose acknowledgement was lost would keep resending a message
    // already delivered.
    step.ack = true;
    step.ack_num = level == BREL_LEVEL_GBN ? last_in_order : seq;
  }
  return step;
}
