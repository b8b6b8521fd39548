// A program of a library user: sends its one argument to a brel-server as
// one message, with its terminating NUL, through the installed library and
// both of its public headers. Exit status 0 when the message was sent and
// acknowledged and the socket closed.
#include <cstdio>
#include <cstring>

#include "api/brel_core.hpp"
#include "brel.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s MESSAGE\n", argv[0]);
    return 2;
  }
  int s = brel_socket(CLIENT);
  if (s == -1) {
    return 1;
  }
  brel_sock_addr server{"127.0.0.1", BREL_LOCALHOST_SIZE, 1234};
  if (brel_connect(s, server) != 0) {
    return 1;
  }
  int size = static_cast<int>(strlen(argv[1])) + 1;
  int sent = brel_send(s, argv[1], size);
  fprintf(stderr, "user program: %d bytes sent after a %d-byte header\n", sent,
          BREL_HEADER_SIZE);
  return sent == size && brel_close(s) == 0 ? 0 : 1;
}
