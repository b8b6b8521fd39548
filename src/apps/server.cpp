// Text server: accepts one connection on BREL port 1234 and prints every
// message it receives, until it is interrupted.
#include <cstdio>
#include <cstring>

#include "brel.hpp"
#include "messages/messages.hpp"

int main() {
  // Before any thread: the trace then leaves in few writes, yet every line
  // before this process next waits, ends, or is stopped by CTRL+C.
  trace_output_start();
  brel_sock_addr addr{"127.0.0.1", 10, 1234};
  brel_sock_addr remote_addr{};

  int sockfd = brel_socket(SERVER);
  if (sockfd == -1) {
    say<Msg::APP_SOCKET_FAILED>();
    say<Msg::APP_FAILURE_CAUSE>(brel_socket_failure());
    return 1;
  }
  say<Msg::APP_SOCKET_OK>();
  if (brel_bind(sockfd, addr) == -1) {
    say<Msg::APP_BIND_FAILED>();
    return 1;
  }
  say<Msg::APP_BIND_OK>();
  if (brel_accept(sockfd, &remote_addr) == -1) {
    say<Msg::APP_ACCEPT_FAILED>();
    return 1;
  }
  say<Msg::APP_ACCEPT_OK>();

  static char chaine[1000];
  memset(chaine, 0, sizeof chaine);
  say<Msg::APP_CTRL_C>();
  for (;;) {
    int rcv_size = 0;
    say<Msg::APP_WAIT_DATA>();
    rcv_size = brel_recv(sockfd, chaine, sizeof chaine);
    say<Msg::APP_RECEIVED_SIZE>(rcv_size);
    // Exactly this message's bytes, up to its first NUL: never what an
    // earlier, longer message left behind in the buffer. The text may have
    // no line end: the table's print path then flushes it at once.
    say<Msg::APP_RECEIVED_TEXT>(rcv_size > 0 ? rcv_size : 0, chaine);
  }
}
