// Text client: sends every line of standard input as one BREL message, its
// terminating NUL included, then closes the socket. A read error on standard
// input closes the socket too, and ends the client with status 1.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brel.hpp"
#include "line_reader.hpp"

int main() {
  // Line by line, so that a log file or a pipe has every line at once.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int sockfd = 0;
  brel_sock_addr addr{"127.0.0.1", 10, 1234};

  sockfd = brel_socket(CLIENT);
  if (sockfd == -1) {
    printf("[VORNE] Erreur a la creation du socket BREL!\n");
    fprintf(stderr, "%s\n", brel_socket_failure());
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
  int got = 0;
  while ((got = read_line(stdin, chaine, sizeof chaine)) == 1) {
    int size = static_cast<int>(strlen(chaine)) + 1;
    int sent_size = brel_send(sockfd, chaine, size);
    printf("[VORNE] Appel de brel_send avec un message de taille : %lu\n",
           static_cast<unsigned long>(size));
    printf("[VORNE] Appel de brel_send valeur de retour : %d\n", sent_size);
  }
  const int read_error = errno;
  brel_close(sockfd);
  if (got < 0) {
    // The input did not end: what it still held was not sent.
    fprintf(stderr, "read standard input: %s\n", strerror(read_error));
    return 1;
  }
  return 0;
}
