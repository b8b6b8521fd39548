// Text client: sends every line of standard input as one BREL message, its
// terminating NUL included, then closes the socket. A read error on standard
// input closes the socket too, and ends the client with status 1.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brel.hpp"
#include "line_reader.hpp"
#include "messages/messages.hpp"

int main() {
  // Line by line, so that a log file or a pipe has every line at once.
  setvbuf(stdout, nullptr, _IOLBF, 0);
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
  while ((got = read_line(stdin, chaine, sizeof chaine)) == 1) {
    int size = static_cast<int>(strlen(chaine)) + 1;
    int sent_size = brel_send(sockfd, chaine, size);
    say<Msg::APP_SEND_SIZE>(static_cast<unsigned long>(size));
    say<Msg::APP_SEND_RESULT>(sent_size);
  }
  const int read_error = errno;
  brel_close(sockfd);
  if (got < 0) {
    // The input did not end: what it still held was not sent.
    say<Msg::APP_INPUT_ERROR>(strerror(read_error));
    return 1;
  }
  return 0;
}
