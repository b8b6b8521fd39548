// The one clock and the one way to wait: the monotonic time every timer of
// the engine reads, the pause, and the wait on a descriptor (the socket)
// during which the link's held datagrams leave as they fall due. Any thread;
// the held datagrams' timer is registered once by the link at its start,
// before any other thread exists.
#pragma once

// Monotonic time in nanoseconds.
long long clock_now_ns();

// The link's held datagrams: timer_fd becomes readable when one falls due,
// and send_due hands every due one to the socket. Until this is called no
// datagram is held and the waits are plain ones.
void clock_hold(int timer_fd, void (*send_due)());

// What clock_wait saw: the descriptor readable, the wake descriptor readable.
constexpr int CLOCK_READABLE = 1;
constexpr int CLOCK_WOKEN = 2;

// Waits at most ns (below 0: without end) until fd or wake_fd (-1: none) is
// readable, sending the held datagrams meanwhile. The bits above, 0 when the
// wait ended without either (time-out or signal), -1 on failure. With no
// datagram held and no wake_fd an endless wait returns CLOCK_READABLE at
// once, leaving the waiting to the read that follows.
int clock_wait(int fd, int wake_fd, long long ns);

// Sleeps us microseconds, a signal not cutting it short, sending the held
// datagrams meanwhile.
void clock_sleep_us(long long us);

// The pause before every wait of levels 2 to 4: timeout units of
// sleep_unit_us (a second as shipped, a millisecond in the ms builds);
// nothing for a timeout of 0 or less.
void clock_pause();
