/*
 * BREL's exchange between one client and one server, for SPIN.
 *
 * It follows src/brel.cpp: brel_connect, brel_send, process_received_PDU,
 * process_syn_pdu, attente_ack (TESA) and brel_accept's wait. What is left
 * out or made abstract:
 *   - every sleep(timeout) is just "some time passes": any interleaving;
 *   - a poll (IP_recv with its short time-out) may come back empty even when
 *     a datagram is on its way: the datagram may still be in flight;
 *   - payloads are message numbers (0, 1, 2, ...); NONE for no payload;
 *   - traces, ports, addresses, fin and the loss window are dropped; the
 *     core's filter on the peer endpoint never fires (one client, one
 *     server);
 *   - seq_num and ack_num are bytes: 0, 1 or NO_NUMBER (4294967295 on the
 *     wire); the low 8 bits taken from a SYN are the same byte;
 *   - the link is two FIFO channels of CAP datagrams each: a send may lose
 *     any datagram (the loss emulator, or a full receive buffer), nothing is
 *     reordered or invented;
 *   - mutex and end_accept_cond become a blocking guard on the state, which
 *     is what the locking guarantees (no wake-up is missed);
 *   - the TESA thread always starts; the delivery queue is a channel;
 *   - the server's application calls brel_recv once per message sent and
 *     then once more, which never returns.
 *
 * A message counts as delivered when the application's brel_recv returns
 * it, not when the dispatcher decides it is new: the application's loop
 * carries no end label, so a run that stops before every message has
 * reached it is an invalid end state.
 *
 * Macros: VERSION (2 or 4, protocol level), NMSG (messages, default 3), CAP
 * (channel capacity, default 2), UNMENDED (brel_send's old good-ack test
 * that ignores syn), SECOND_SESSION (level 2: a second client process sends
 * one more message to the same server), NO_QUEUE (a fault: the dispatcher
 * acknowledges new data and toggles NoSeqDist but never queues the
 * payload), MAXLOSS (liveness run, pan -l -f: at most MAXLOSS datagrams lost
 * by the emulator and MAXLOSS polls empty too early, a full channel still
 * drops, the server handles each datagram before the client's next poll,
 * and each delivery is a progress label), SERVER_LAGS (liveness run without
 * that last assumption: the client may poll while a datagram still waits
 * in the server's socket buffer).
 */

#ifndef VERSION
#define VERSION 2
#endif
#ifndef NMSG
#define NMSG 3
#endif
#ifndef CAP
#define CAP 2
#endif

#if VERSION != 2 && VERSION != 3 && VERSION != 4
#error "VERSION must be 2, 3 or 4"
#endif
#if defined(SECOND_SESSION) && VERSION > 3
#error "SECOND_SESSION is a level-2 scenario"
#endif

/* Messages sent by all client sessions. */
#ifdef SECOND_SESSION
#define TOTAL (NMSG + 1)
#else
#define TOTAL NMSG
#endif

#define NO_NUMBER 255
#define NONE 255

mtype = { IDLE, CLOSED, SYN_SENT, SYN_RECEIVED, ESTABLISHED, CLOSING,
          ACCEPTING, WAITING };

/* One entry of each process's socket table. */
typedef enhanced_socket {
  mtype state = IDLE;
  byte NoSeqLoc;
  byte NoSeqDist
};

enhanced_socket client_sock;
enhanced_socket server_sock;

/* Datagrams: syn, ack, seq_num, ack_num, payload. */
chan to_server = [CAP] of { bit, bit, byte, byte, byte };
chan to_client = [CAP] of { bit, bit, byte, byte, byte };

/* The server's delivery queue (app_buffer_put / app_buffer_get). It has
   room for one more than the messages sent, so that a copy queued by
   mistake reaches the application's check. */
chan app_buffer = [TOTAL + 1] of { byte };

/* Ghost: messages the dispatcher has taken as new data. It acknowledges
   before it queues, so a client's send may return before its message is in
   the queue. */
byte accepted;

/* Messages the server's application has received. */
byte received;

#ifdef MAXLOSS
byte losses;
byte early_polls;
#define LOSE (losses < MAXLOSS) -> losses++
#define OVERFLOW(link) :: full(link) -> skip
#define POLL_EMPTY(link) \
  :: empty(link) -> got = false \
  :: (early_polls < MAXLOSS) -> early_polls++; got = false
#else
#define LOSE skip
#define OVERFLOW(link)
#define POLL_EMPTY(link) :: got = false
#endif

#ifdef UNMENDED
#define GOOD_ACK (a == 1 && n == client_sock.NoSeqLoc)
#else
/* A repeated SYN-ACK carries ack_num 0 as well: never take it for the
   data's acknowledgement. */
#define GOOD_ACK (a == 1 && s == 0 && n == client_sock.NoSeqLoc)
#endif

/* IP_send: the datagram is queued or lost; a send never blocks. */
inline IP_send(link, SYN, ACK, SEQ, ACK_NUM, DATA) {
  if
  :: atomic { nfull(link) -> link!SYN, ACK, SEQ, ACK_NUM, DATA }
  :: LOSE
  OVERFLOW(link)
  fi
}

/* IP_recv in a client: one datagram, or -1 (got false) after the poll. */
inline IP_recv(link) {
#if defined(MAXLOSS) && !defined(SERVER_LAGS)
  /* The server handles a datagram at once; the client sleeps first. */
  empty(to_server);
#endif
  if
  :: link?s, a, q, n, p -> got = true
  POLL_EMPTY(link)
  fi
}

/* The client's brel_connect. */
inline brel_connect() {
  client_sock.NoSeqLoc = 0;
#if VERSION <= 3
  client_sock.state = ESTABLISHED;
#else
  client_sock.state = SYN_SENT;
  /* The one PDU record: the SYN, later replaced by the ACK. */
  pdu_syn = 1; pdu_ack = 0; pdu_seq = client_sock.NoSeqLoc;
  pdu_ack_num = NO_NUMBER;
  IP_send(to_server, pdu_syn, pdu_ack, pdu_seq, pdu_ack_num, NONE);
  do
  :: IP_recv(to_client);
     if
     :: !got ->
        if
        :: client_sock.state == ESTABLISHED -> break
        :: else ->
           /* "SYN ACK pas encore recu, envoi d'un doublon du syn" */
           IP_send(to_server, pdu_syn, pdu_ack, pdu_seq, pdu_ack_num, NONE)
        fi
     :: got && a == 1 && s == 1 ->
        /* "Bon PDU SYN ACK recu " */
        client_sock.NoSeqDist = q;
        pdu_syn = 0; pdu_ack = 1; pdu_seq = NO_NUMBER; pdu_ack_num = q;
        IP_send(to_server, pdu_syn, pdu_ack, pdu_seq, pdu_ack_num, NONE);
        client_sock.state = ESTABLISHED
     :: else -> skip  /* "Le pdu recu n'est pas un SYN ACK" */
     fi
  od
#endif
}

/* The client's brel_send of message number MSG. */
inline brel_send(MSG) {
  /* Otherwise: "l'utilisateur n’es pas connecté " and exit(1). */
  assert(client_sock.state == ESTABLISHED);
  IP_send(to_server, 0, 0, client_sock.NoSeqLoc, NO_NUMBER, MSG);
  client_sock.state = WAITING;
  do
  :: IP_recv(to_client);
     if
     :: !got ->
        /* "Pas de pdu recu, envoi d'un doublon" */
        IP_send(to_server, 0, 0, client_sock.NoSeqLoc, NO_NUMBER, MSG)
     :: got && GOOD_ACK ->
        /* "le bon Ack a été reçu" */
        client_sock.state = ESTABLISHED;
        client_sock.NoSeqLoc = (client_sock.NoSeqLoc + 1) % 2;
        break
     :: got && !GOOD_ACK && a == 1 && s == 1 ->
        /* "PDU SYN ACK recu a nouveau (Doublon) " */
        IP_send(to_server, 0, 1, NO_NUMBER, q, NONE)
     :: got && !GOOD_ACK && !(a == 1 && s == 1) ->
        skip  /* "mauvais pdu reçu" */
     fi
  od;
  /* The send returned: the server has taken its message as new data. */
  assert(accepted > MSG)
}

/* One client process: socket, connect, messages FIRST..LAST-1, close. */
inline session(FIRST, LAST) {
  client_sock.state = IDLE;  /* brel_socket(CLIENT) */
  client_sock.NoSeqLoc = 0;
  brel_connect();
  m = FIRST;
  do
  :: m < LAST -> brel_send(m); m++
  :: else -> break
  od;
  client_sock.state = CLOSED  /* brel_close */
}

proctype client() {
  byte s, a, q, n, p, m;
  bool got;
#if VERSION > 3
  bit pdu_syn, pdu_ack;
  byte pdu_seq, pdu_ack_num;
#endif
  session(0, NMSG);
#ifdef SECOND_SESSION
  /* A new client process: its socket buffer starts empty. */
  do
  :: to_client?s, a, q, n, p
  :: empty(to_client) -> break
  od;
  session(NMSG, NMSG + 1);
#endif
}

/* TESA: resend the SYN-ACK while the handshake is open. */
proctype attente_ack(byte pdu_seq, pdu_ack_num) {
  mtype state;
end_idle:
  do
  :: state = server_sock.state;
     if
     :: state == SYN_RECEIVED ->
        IP_send(to_client, 1, 1, pdu_seq, pdu_ack_num, NONE)
     :: state == ESTABLISHED -> break  /* "!Destruction du TESA!" */
     :: else -> skip
     fi
  od
}

/* The server's network reception thread: process_received_PDU per datagram. */
proctype reception() {
  byte s, a, q, n, p;
  mtype state;
end_wait:
  do
  :: to_server?s, a, q, n, p ->
     state = server_sock.state;
     if
     :: s == 1 && state == ACCEPTING ->
        /* process_syn_pdu */
        server_sock.state = SYN_RECEIVED;
        server_sock.NoSeqDist = q;
        server_sock.NoSeqLoc = 0;
        IP_send(to_client, 1, 1, server_sock.NoSeqLoc,
                server_sock.NoSeqDist, NONE);
        run attente_ack(server_sock.NoSeqLoc, server_sock.NoSeqDist)
     :: s == 1 && state == SYN_RECEIVED ->
        skip  /* "Doublon PDU SYN recu" */
     :: !(s == 1) && a == 1 && state == SYN_RECEIVED ->
        /* Under mutex, with the broadcast of end_accept_cond. */
        server_sock.state = ESTABLISHED  /* "Connexion établie" */
     :: a == 0 && state == ESTABLISHED && q == server_sock.NoSeqDist ->
        /* "PDU data recu " */
        accepted++;
        IP_send(to_client, 0, 1, NO_NUMBER, q, NONE);
        server_sock.NoSeqDist = (server_sock.NoSeqDist + 1) % 2;
#ifndef NO_QUEUE
        app_buffer!p
#else
        skip
#endif
     :: a == 0 && state == ESTABLISHED && q != server_sock.NoSeqDist ->
        /* "PDU data recu (Doublon)" */
        IP_send(to_client, 0, 1, NO_NUMBER, q, NONE)
     :: else -> skip  /* "PDU inattendu recu :" */
     fi
  od
}

/* The application's brel_recv: the next message of the delivery queue. In
   a liveness run pan ignores end states, so there a brel_recv that waits
   while nothing else in the system can move (timeout) loops without
   progress instead of stopping. */
inline brel_recv() {
#ifdef MAXLOSS
  do
  :: app_buffer?p -> break
  :: timeout -> skip
  od
#else
  app_buffer?p
#endif
}

/* The server's main thread: bind, accept, then brel_recv for ever. */
proctype server() {
  byte p;
  server_sock.NoSeqLoc = 0;      /* brel_socket(SERVER) */
  server_sock.state = WAITING;   /* brel_bind */
  server_sock.state = ACCEPTING; /* brel_accept */
#if VERSION <= 3
  server_sock.NoSeqDist = 0;
  server_sock.NoSeqLoc = 0;
  server_sock.state = ESTABLISHED;
#endif
  (server_sock.state == ESTABLISHED);
  /* Each message sent, exactly once and in the order sent. No end label:
     the server may stop here only once it has them all. */
  do
  :: received < TOTAL ->
     brel_recv();
     assert(p == received);
     received++
#ifdef MAXLOSS
     ;
progress_recv:
     skip
#endif
  :: else -> break
  od;
  /* brel_recv waits for ever; anything it returned now would be a copy. */
end_recv:
  app_buffer?p;
  assert(p == received)
}

init {
  atomic {
    run reception();
    run server();
    run client()
  }
}
