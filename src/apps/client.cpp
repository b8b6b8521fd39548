// Text client: sends every line of standard input as one BREL message, its
// terminating NUL included, then closes the socket. A read error on standard
// input closes the socket too, and ends the client with status 1. At the
// window levels a line that could not be handed over, or a close that gave
// up waiting for the acknowledgements, ends it with status 3.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brel.hpp"
#include "config.hpp"
#include "line_reader.hpp"
#include "messages/messages.hpp"

namespace {

// The status of a window-level client whose lines did not all get through.
constexpr int kNotDelivered = 3;

}  // namespace

int main() {
  // Before any thread: the trace then leaves in few writes, yet every line
  // before this process next waits, ends, or is stopped by CTRL+C.
  trace_output_start();
  int sockfd = 0;
  brel_sock_addr addr{"127.0.0.1", 10, 1234};

  sockfd = brel_socket(CLIENT);
  if (sockfd == -1) {
    say<Msg::APP_SOCKET_FAILED>();
    say<Msg::APP_FAILURE_CAUSE>(brel_socket_failure());
    return 1;
  }
  say<Msg::APP_SOCKET_OK>();
  if (brel_connect(sockfd, addr) == -1) {
    say<Msg::APP_CONNECT_FAILED>();
    return 1;
  }
  say<Msg::APP_CONNECT_OK>();

  static char chaine[1000];
  memset(chaine, 0, sizeof chaine);
  say<Msg::APP_ENTER_MESSAGES>();
  int got = 0;
  int lines = 0;
  int refused = 0;  // lines brel_send gave -1 for
  while ((got = read_line(stdin, chaine, sizeof chaine)) == 1) {
    int size = static_cast<int>(strlen(chaine)) + 1;
    int sent_size = brel_send(sockfd, chaine, size);
    say<Msg::APP_SEND_SIZE>(static_cast<unsigned long>(size));
    say<Msg::APP_SEND_RESULT>(sent_size);
    ++lines;
    if (sent_size == -1) ++refused;
  }
  const int read_error = errno;
  const bool gave_up = brel_close(sockfd) == -1;
  if (got < 0) {
    // The input did not end: what it still held was not sent.
    say<Msg::APP_INPUT_ERROR>(strerror(read_error));
    return 1;
  }
  // From level 5 brel_send hands the line to the window and brel_close waits
  // for its acknowledgements: a -1 from either means a line may never have
  // arrived. Below, the statuses are the ones the client always had. The
  // level is the one the library was built for.
  if (version < 5) return 0;
  if (refused > 0) {
    say<Msg::APP_NOT_HANDED_OVER>(
        refused, lines, gave_up ? text(Text::CAUSE_CLOSE_GAVE_UP_TOO) : "");
    return kNotDelivered;
  }
  if (gave_up) {
    say<Msg::APP_CLOSE_GAVE_UP>();
    return kNotDelivered;
  }
  return 0;
}
