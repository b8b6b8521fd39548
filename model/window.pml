/*
 * BREL's data transfer at the window levels, for SPIN: level 5 (Go-Back-N)
 * and level 6 (Selective Repeat), between one client and one server.
 *
 * It follows src/window.cpp's decisions (sender_add, sender_ack,
 * sender_expired, receiver_data) and starts once the connection is
 * established: the handshake is level 4's, which brel.pml checks. What is
 * left out or made abstract:
 *   - every wait for a time-out is "some time passes": a timer may expire at
 *     any moment (in a liveness run, see MAXLOSS below);
 *   - payloads are message numbers (0, 1, 2, ...), which the protocol never
 *     reads: they only let the model see which message was delivered;
 *   - sequence numbers count messages modulo SEQ, the sequence space; the
 *     sender and the receiver decide on those numbers alone, the message
 *     counts kept beside them are the model's bookkeeping;
 *   - traces, ports, addresses, the syn and fin flags are dropped: data
 *     goes to the server, acknowledgements to the client;
 *   - the link is two FIFO channels of CAP datagrams each: a send may lose
 *     any datagram (the loss emulator, or a full receive buffer), nothing is
 *     reordered or invented;
 *   - the client is one loop that, step by step, puts a new message in the
 *     window, takes an acknowledgement, or handles an expired timer; the
 *     server's reception thread handles one datagram per step and hands
 *     messages in order to the delivery queue, which is where the model
 *     checks them.
 *
 * Level 5, Go-Back-N: up to W messages in flight, one timer for the oldest
 * unacknowledged one; when it expires every message in flight is sent
 * again. The receiver takes only the next message in order; to a message
 * ahead inside its window, or one of the W before it, it answers with the
 * number of the last message it took in order (a cumulative
 * acknowledgement; before the first, the number before it), and it ignores
 * anything else. The sender slides its window past the message that number
 * names. Correct when W < SEQ.
 *
 * Level 6, Selective Repeat: a timer per message, so any unacknowledged
 * message in flight may be sent again alone. The receiver acknowledges each
 * message in its window [base, base + W) and keeps it; it acknowledges again,
 * without keeping, one of the W before its window (its acknowledgement was
 * lost); it drops anything else. Messages leave for the queue in order as
 * soon as the run from the window's base is complete. Correct when
 * 2 W <= SEQ; with a larger window a copy of an old message falls in the
 * receiver's new window and is taken for a new one.
 *
 * Level 6 also sends a message again at a gap (sender_gaps): right after
 * an acknowledgement of a message not acknowledged before, the engine
 * sends again at once each unacknowledged message whose gap that
 * acknowledgement completes (enough acknowledgements of copies that left
 * after its last one). The model lets such an acknowledgement send again,
 * at once, any unacknowledged message of the window, or none: every rule
 * of the engine that picks its copies at that moment is one of these
 * choices, so what holds here holds for each (GAP 0 leaves them out).
 *
 * Macros: VERSION (5 or 6), W (window, default 2), SEQ (sequence space,
 * default 4), NMSG (messages, default 5), CAP (channel capacity, default 2),
 * MAXLOSS (liveness run, pan -l -f: at most MAXLOSS datagrams lost by the
 * emulator and at most MAXLOSS timers that expire while a datagram or its
 * acknowledgement is still on its way, a full channel still drops, and each
 * delivery is a progress label), NO_REACK (a fault: the receiver answers
 * nothing to a copy of a message it already has, so a lost acknowledgement
 * is never made good), GAP (level 6: 0 leaves the copies at a gap out,
 * the timers alone send again; default 1).
 */

#ifndef VERSION
#define VERSION 5
#endif
#ifndef W
#define W 2
#endif
#ifndef SEQ
#define SEQ 4
#endif
#ifndef NMSG
#define NMSG 5
#endif
#ifndef CAP
#define CAP 2
#endif
#ifndef GAP
#define GAP 1
#endif

#if VERSION != 5 && VERSION != 6
#error "VERSION must be 5 or 6"
#endif
#if W < 1 || W > SEQ || NMSG > 8
#error "need 1 <= W <= SEQ and NMSG <= 8"
#endif

#define NONE 255

/* Data: seq_num, payload. Acknowledgements: ack_num. */
chan to_server = [CAP] of { byte, byte };
chan to_client = [CAP] of { byte };

/* Messages handed to the delivery queue, in order. */
byte delivered;

/* Ghost: one bit per message the receiver has kept (taken in order at
   level 5, kept in its window at level 6). An acknowledgement the sender
   takes for message k must come after bit k is set. */
byte kept;

#ifdef MAXLOSS
byte losses;
byte early_timers;
#define LOSE (losses < MAXLOSS) -> losses++
#define OVERFLOW(link) :: full(link) -> skip
/* A timer expires once the datagrams in flight and the answers to them
   have been handled, or early at most MAXLOSS times. */
#define TIMER(action) \
  :: base < next && empty(to_server) && empty(to_client) -> action \
  :: base < next && early_timers < MAXLOSS -> early_timers++; action
#else
#define LOSE skip
#define OVERFLOW(link)
#define TIMER(action) :: base < next -> action
#endif

/* IP_send: the datagram is queued or lost; a send never blocks. */
inline IP_send1(link, A) {
  if
  :: atomic { nfull(link) -> link!A }
  :: LOSE
  OVERFLOW(link)
  fi
}
inline IP_send2(link, A, B) {
  if
  :: atomic { nfull(link) -> link!A, B }
  :: LOSE
  OVERFLOW(link)
  fi
}

/* The next message in order reaches the delivery queue: it must be the
   next one sent, and no message may come twice. */
inline deliver(P) {
  assert(P == delivered);
  delivered++
}

#if VERSION == 5
/* The oldest message's timer: go back and send the whole window again. */
inline expire() {
  k = base;
  do
  :: k < next -> IP_send2(to_server, k % SEQ, k); k++
  :: else -> break
  od
}
#else
/* One unacknowledged message's timer: that message alone is sent again.
   Any message in flight may be the one; the oldest is never acknowledged. */
inline expire() {
  k = base;
  do
  :: k < next - 1 -> k++
  :: true -> break
  od;
  if
  :: acked[k] -> k = base
  :: else -> skip
  fi;
  IP_send2(to_server, k % SEQ, k)
}

/* Message k is newly acknowledged: each unacknowledged message of the
   window may be sent again at once, for the gap this acknowledgement
   shows. */
inline gaps() {
  m = base;
  do
  :: m < next ->
     if
     :: GAP > 0 && !acked[m] && m != k -> IP_send2(to_server, m % SEQ, m)
     :: true -> skip
     fi;
     m++
  :: else -> break
  od;
  m = 0  /* scratch, cleared: fewer states */
}
#endif

proctype client() {
  byte base;  /* oldest unacknowledged message */
  byte next;  /* next message to put in the window */
  byte n, k;
#if VERSION == 6
  bit acked[NMSG];
  byte m;
#endif
  do
  :: next < NMSG && next - base < W ->
     /* brel_send: the message enters the window and is sent. */
     IP_send2(to_server, next % SEQ, next);
     next++
  :: to_client?n ->
     /* The message in flight whose sequence number the ack names, if any. */
     d_step {
       k = base;
       do
       :: k < next && k % SEQ != n -> k++
       :: else -> break
       od
     }
     if
     :: k < next ->
        assert((kept >> k) & 1);
#if VERSION == 5
        base = k + 1  /* cumulative: everything up to k */
#else
        if
        :: !acked[k] ->
           gaps();
           d_step {
             acked[k] = 1;
             do
             :: base < next && acked[base] -> base++
             :: else -> break
             od
           }
        :: else -> skip  /* a repeat: nothing changes */
        fi
#endif
     :: else -> skip  /* an old acknowledgement */
     fi
  TIMER(expire())
  :: base == NMSG -> break
  od;
  /* brel_close returned: everything sent has been acknowledged. */
  assert(delivered == NMSG)
}

/* The server's reception thread: one datagram per step. */
proctype reception() {
  byte q, p;
  byte rcv_base;  /* messages taken in order so far */
  byte off;  /* how far q is ahead of the next number expected */
#if VERSION == 6
  byte buf[SEQ];  /* kept out of order, by sequence number; NONE if empty */
  d_step {
    q = 0;
    do
    :: q < SEQ -> buf[q] = NONE; q++
    :: else -> break
    od
  }
#endif
end_wait:
  do
  :: to_server?q, p ->
     off = (q + SEQ - rcv_base % SEQ) % SEQ;
#if VERSION == 5
     if
     :: off == 0 ->
        /* The next message in order. */
        d_step { kept = kept | (1 << p); deliver(p); rcv_base++ }
#ifdef MAXLOSS
progress_deliver:
#endif
        IP_send1(to_client, q)
     :: off > 0 && (off < W || off >= SEQ - W) ->
        /* Ahead inside the window (thrown away), or one of the W before
           it (a copy): acknowledge the last one in order again. */
#ifndef NO_REACK
        IP_send1(to_client, (rcv_base + SEQ - 1) % SEQ)
#else
        skip
#endif
     :: else -> skip  /* beyond the window: ignored */
     fi
#else
     if
     :: off < W ->
        /* In the window: keep it (once), then deliver the complete run. */
        d_step {
          if
          :: buf[q] == NONE -> buf[q] = p; kept = kept | (1 << p)
          :: else -> skip
          fi;
          p = NONE;
          do
          :: buf[rcv_base % SEQ] != NONE ->
             p = buf[rcv_base % SEQ];
             buf[rcv_base % SEQ] = NONE;
             deliver(p);
             rcv_base++
          :: else -> break
          od
        }
#ifdef MAXLOSS
        if
        :: p != NONE ->
progress_deliver:
           skip
        :: else -> skip
        fi;
#endif
        IP_send1(to_client, q)
     :: off >= SEQ - W && off >= W ->
        /* Just before the window: its acknowledgement was lost. */
#ifndef NO_REACK
        IP_send1(to_client, q)
#else
        skip
#endif
     :: else -> skip
     fi
#endif
  od
}

init {
  atomic {
    run reception();
    run client()
  }
}
