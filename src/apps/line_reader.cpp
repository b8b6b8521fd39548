// The client's line reader (see line_reader.hpp).
#include "line_reader.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

#include "messages/trace_output.hpp"

namespace {

// Whether the next getc may have to read the descriptor, and so wait for the
// input: its buffer is empty. C stdio has no call that says so; glibc's FILE
// shows it, elsewhere every character counts as one that may wait.
bool nothing_buffered(FILE* in) {
#ifdef __GLIBC__
  return in->_IO_read_ptr >= in->_IO_read_end;
#else
  (void)in;
  return true;
#endif
}

// Waits until fd can be read, or has ended or failed (a poll that fails
// other than by a signal leaves it to the next read to say why).
void wait_readable(int fd) {
  trace_before_block();
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

int read_line_locked(FILE* in, char* buf, int size) {
  int n = 0;
  while (n < size - 1) {
    errno = 0;
    // The trace so far leaves before the read may wait for the next line.
    if (nothing_buffered(in)) trace_before_block();
    int c = getc_unlocked(in);
    if (c != EOF) {
      buf[n++] = static_cast<char>(c);
      if (c == '\n') break;
      continue;
    }
    if (!ferror(in)) break;  // the end of the input
    const int err = errno;
    // A descriptor that is not open at all is an input that is not there.
    if (err == EBADF && fcntl(fileno(in), F_GETFD) == -1) break;
    if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) return -1;
    // The stream keeps an error once seen: clear it and read again.
    clearerr(in);
    if (err != EINTR) wait_readable(fileno(in));
  }
  if (n == 0) return 0;
  buf[n] = '\0';
  return 1;
}

}  // namespace

int read_line(FILE* in, char* buf, int size) {
  // One lock for the line, not one for each character (no other thread
  // reads this stream).
  flockfile(in);
  const int got = read_line_locked(in, buf, size);
  funlockfile(in);
  return got;
}
