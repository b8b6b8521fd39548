// The client's line reader: the next line of a stream, cut as fgets cuts it,
// through the errors a read may meet on the way. Called on the client's one
// thread.
#pragma once

#include <cstdio>

// Reads into buf (size bytes, size >= 2) what fgets(buf, size, in) would:
// up to size - 1 bytes, through the first line end, NUL-terminated. A read
// interrupted by a signal (EINTR) is made again; a read that would block
// (EAGAIN, a non-blocking input) waits in poll until the input is readable
// and is made again; the bytes of the line read so far are kept. Before a
// read that may wait (nothing left in the stream's buffer) the trace is sent
// out (trace_before_block). A stream on a descriptor that is not open
// (standard input closed) has no input. Returns 1 for a line (the last one
// may lack its line end), 0 at the end of the input with nothing read, -1 on
// a read error, errno then naming it.
int read_line(FILE* in, char* buf, int size);
