// Text server: accepts one connection on BREL port 1234 and prints every
// message it receives, until it is interrupted.
#include <cstdio>
#include <cstring>

#include "brel.hpp"

int main() {
  // Line by line, so that a log survives CTRL+C.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  brel_sock_addr addr{"127.0.0.1", 10, 1234};
  brel_sock_addr remote_addr{};

  int sockfd = brel_socket(SERVER);
  if (sockfd == -1) {
    printf("[VORNE] Erreur a la creation du socket BREL!\n");
    fprintf(stderr, "%s\n", brel_socket_failure());
    return 1;
  }
  printf("[VORNE] Creation du socket BREL: OK\n");
  if (brel_bind(sockfd, addr) == -1) {
    printf("[VORNE] Erreur lors du bind du socket BREL!\n");
    return 1;
  }
  printf("[VORNE] Bind du socket BREL: OK\n");
  if (brel_accept(sockfd, &remote_addr) == -1) {
    printf("[VORNE] Erreur lors de l'accept sur le socket BREL!\n");
    return 1;
  }
  printf("[VORNE] Accept sur le socket BREL: OK\n");

  static char chaine[1000];
  memset(chaine, 0, sizeof chaine);
  printf("[VORNE] Appuyez sur CTRL+C pour quitter ...\n");
  for (;;) {
    int rcv_size = 0;
    printf("[VORNE] Attente d'une donnee, appel de brel_recv ...\n");
    rcv_size = brel_recv(sockfd, chaine, sizeof chaine);
    printf("[VORNE] Reception d'un message de taille : %d\n", rcv_size);
    // Exactly this message's bytes, up to its first NUL: never what an
    // earlier, longer message left behind in the buffer.
    printf("[VORNE] Message Recu : %.*s", rcv_size > 0 ? rcv_size : 0, chaine);
    // The text may have no line end: out at once, not with the next line.
    fflush(stdout);
  }
}
