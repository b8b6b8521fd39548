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

namespace {

// The status of a window-level client whose lines did not all get through.
constexpr int kNotDelivered = 3;

}  // namespace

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
  int lines = 0;
  int refused = 0;  // lines brel_send gave -1 for
  while ((got = read_line(stdin, chaine, sizeof chaine)) == 1) {
    int size = static_cast<int>(strlen(chaine)) + 1;
    int sent_size = brel_send(sockfd, chaine, size);
    printf("[VORNE] Appel de brel_send avec un message de taille : %lu\n",
           static_cast<unsigned long>(size));
    printf("[VORNE] Appel de brel_send valeur de retour : %d\n", sent_size);
    ++lines;
    if (sent_size == -1) ++refused;
  }
  const int read_error = errno;
  const bool gave_up = brel_close(sockfd) == -1;
  if (got < 0) {
    // The input did not end: what it still held was not sent.
    fprintf(stderr, "read standard input: %s\n", strerror(read_error));
    return 1;
  }
  // From level 5 brel_send hands the line to the window and brel_close waits
  // for its acknowledgements: a -1 from either means a line may never have
  // arrived. Below, the statuses are the ones the client always had. The
  // level is the one the library was built for.
  if (version < 5) return 0;
  if (refused > 0) {
    fprintf(stderr, "%d of %d lines not handed over (brel_send gave -1)%s\n",
            refused, lines,
            gave_up ? "; the close gave up before the others were all "
                      "acknowledged"
                    : "");
    return kNotDelivered;
  }
  if (gave_up) {
    fprintf(stderr,
            "the close gave up before every line sent was acknowledged\n");
    return kNotDelivered;
  }
  return 0;
}
