// The trace's way out to standard output: when the lines that say<> writes
// into stdout's buffer leave it. Away from a terminal the buffer is full-size,
// so a burst of lines costs one write(2), not one each; every line of a thread
// is still on its way out before that thread blocks, before the process exits
// and when SIGINT or SIGTERM stops it. On a terminal stdout stays line by
// line. Owns stdout's buffering, the thread that waits for those two signals,
// and the flush before a fork (whose child gets the two signals back). Called
// by the programs' main thread (start), by say<> on any thread, and by every
// thread of the engine and the programs right before it may block.
//
//   trace_before_block()        call right before anything that may block:
//                               poll/ppoll, a blocking recv or read, a sleep.
//                               Sends out the lines this thread wrote that
//                               have not left yet; no system call when there
//                               are none. The waits of api/clock.hpp call it.
//   trace_cond_wait(cond, m)    use in place of pthread_cond_wait(cond, m),
//                               in the usual loop on the condition.
//   trace_output_start()        first thing in a program's main.
#pragma once

#include <pthread.h>

#include <cstdio>

// Line-buffered stdout on a terminal, fully buffered anywhere else; SIGINT
// and SIGTERM (those left at their default action) are then waited for by a
// thread of their own, which sends the trace out and ends the process by the
// same signal, so its parent sees the status it always saw; a second one
// ends it at once, even while the first one's flush is stuck on a reader
// that no longer reads. Call before any other thread starts: the threads
// started later inherit the blocked signals. Without it (a test, a program of
// the user's) stdout keeps the C library's buffering and every hook still
// holds.
void trace_output_start();

// Sends out this thread's pending trace lines (and those of others in the
// same buffer). Nothing, not even a lock, when this thread wrote nothing
// since its last flush; a flush of a buffer emptied meanwhile by another
// thread makes no system call.
void trace_before_block();

// pthread_cond_wait(cond, mutex) for a thread that may have trace lines
// pending: those are sent out first with mutex released (others may need it
// meanwhile), and the call then returns as a spurious wake-up would, mutex
// held, for the caller to look at its condition again; with nothing pending
// it is pthread_cond_wait. REQUIRES: mutex held, the call inside a loop on
// the condition.
int trace_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex);

// For say<>: this thread has written a line to stdout / is about to write
// one to stderr (stdout's pending lines go first, so that both streams on
// one descriptor keep their order).
void trace_wrote();
void trace_before_stderr();
