// Text client: sends every line of standard input as one BREL message, its
// terminating NUL included, then closes the socket.
#include <cstdio>
#include <cstring>

#include "brel.hpp"

int main() {
  // Line by line, so that a log file or a pipe has every line at once.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int sockfd = 0;
  brel_sock_addr addr{"127.0.0.1", 10, 1234};

  sockfd = brel_socket(CLIENT);
  if (sockfd == -1) {
    printf("[VORNE] Erreur a la creation du socket BREL!\n");
    return 1;
  }
  printf("[VORNE] Creation du socket BREL: OK\n");
  if (brel_connect(sockfd, addr) == -1) {
    printf("[VORNE] Erreur a la connexion du socket BREL!\n");
    return 1;
  }
  printf("[VORNE] Connexion du socket BREL: OK\n");

  static char chaine[1000];
  memset(chaine, 0, sizeof chaine);
  printf("[VORNE] Entrez vos message a envoyer, CTRL+D pour quitter\n");
  while (fgets(chaine, sizeof chaine, stdin) != nullptr) {
    int size = static_cast<int>(strlen(chaine)) + 1;
    int sent_size = brel_send(sockfd, chaine, size);
    printf("[VORNE] Appel de brel_send avec un message de taille : %lu\n",
           static_cast<unsigned long>(size));
    printf("[VORNE] Appel de brel_send valeur de retour : %d\n", sent_size);
  }
  brel_close(sockfd);
  return 0;
}
