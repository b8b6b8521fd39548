// Build-time configuration of the engine: plain globals whose first values
// the build sets (BREL_VERSION, BREL_DEBUG, BREL_TIMEOUT, BREL_TIME_UNIT and
// the ones named below, in src/config.cpp), declared here for every part of
// the engine that reads one.
// Tests set them directly, also while a core runs (a handshake test changes
// the level of a running server); a value changed then takes effect at the
// next use.
#pragma once

#include <cstdint>

extern int8_t version;
extern int8_t debug;
extern int32_t timeout;
// Length of one unit of the pauses, in microseconds: 1000000 (seconds, as
// shipped) or 1000 (BREL_TIME_UNIT=ms). The receive time-out is always in ms.
extern int32_t sleep_unit_us;

// The link's loss generator: the share of datagrams it drops, in % (0 to
// 100; BREL_LOSS_RATE). Tests and set_loss_rate change it.
extern unsigned short loss_rate;
// Datagrams the link's delay queue holds at most (BREL_DELAY_QUEUE).
extern unsigned int link_delay_queue;

// Levels 5 and 6 (BREL_WINDOW, BREL_SEQ_SPACE): the receiver keeps at most
// window_size messages, and the sequence space is larger than the window.
extern int32_t window_size;
extern uint64_t seq_space;
// Level 6 (BREL_RTO_MIN, BREL_RTO_MAX, BREL_GAP_RESEND): the bounds of the
// retransmission time-out, in microseconds, that follows the measured round
// trip from its first value (timeout ms); and how many acknowledgements of
// messages sent after a message's last copy send it again at once (0: only
// its timer does).
extern int32_t rto_min_us;
extern int32_t rto_max_us;
extern int32_t gap_resend;
