// Datagrams the server's reception thread sends while it works through one
// batch of datagrams it read, held and sent together with one sendmmsg just
// before it waits for the next batch: at levels 5 and 6 a batch holds up to
// a window of data PDUs, each answered by an acknowledgement, so one system
// call answers all of them instead of one each. The bytes, their order and
// which datagrams leave are the link's, unchanged; only the moment moves, by
// the time the rest of the batch takes.
//
// Not for a sender of data: Selective Repeat's sender reads a gap from the
// order its copies left in, and a copy held while another thread sends new
// messages would leave after them and be taken for lost again.
//
// Each thread its own: a thread that called send_batch_hold holds its
// datagrams; every other thread's leave at once.
#pragma once

#include <netinet/in.h>

// From now on the calling thread's datagrams are held (send_batch_put) until
// send_batch_flush.
void send_batch_hold();

// True when the calling thread holds its datagrams.
bool send_batch_holding();

// Holds one datagram to `to`, and sends what is held when that fills the
// batch. Its size; a datagram too long to hold is sent at once, after what
// is held, with sendto's result.
int send_batch_put(int fd, const sockaddr_in& to, const char* bytes, int size);

// The calling thread is about to wait: what it holds leaves now, and what
// it sends until send_batch_wait_end (the link's delayed datagrams falling
// due during the wait) leaves at once.
void send_batch_wait_begin(int fd);
void send_batch_wait_end();

// Sends what the calling thread holds, in order, on fd. A datagram the
// socket refuses is lost, as a datagram on the wire may be; the ones after
// it still go.
void send_batch_flush(int fd);
