// Levels 1 to 3 and level 4's data (see stop_and_wait.hpp).
#include "stop_and_wait.hpp"

#include "api/clock.hpp"
#include "pdu.hpp"
#include "trace_printers.hpp"

int direct_connect(int socket, brel_sock_addr addr) {
  SocketFields peer;
  peer.dist_addr = addr;
  peer.seq_loc = 0;
  transition_any(socket, ESTABLISHED, peer);
  display_enhanced_socket(socket_snapshot(socket), text(Text::TITLE_CONNECTED));
  return 0;
}

void direct_accept(int socket, const enhanced_socket& accepting) {
  // Without the handshake the socket passes through ACCEPTING in one step,
  // both bits 0: a SYN can never find it there and start a handshake that
  // no peer of this level ends.
  SocketFields connected;
  connected.seq_loc = 0;
  connected.seq_dist = 0;
  transition_any(socket, ESTABLISHED, connected);
  display_enhanced_socket(accepting, text(Text::TITLE_ACCEPTING));
}

int unacked_send(int /*level*/, int socket, char* mesg, int mesg_size) {
  const enhanced_socket s = socket_snapshot(socket);
  const brel_pdu data = data_pdu(s, widen(s.NoSeqLoc), mesg, mesg_size);
  return send_data(s, data);
}

int acked_send(int /*level*/, int socket, char* mesg, int mesg_size) {
  const enhanced_socket s = socket_snapshot(socket);
  const brel_pdu data = data_pdu(s, widen(s.NoSeqLoc), mesg, mesg_size);
  int result = send_data(s, data);
  // Only another application thread could have changed the state since the
  // caller's test; the socket is then no longer connected.
  if (!transition(socket, ESTABLISHED, WAITING)) not_connected();
  ReceiveRecord received;
  for (;;) {
    clock_pause();
    say<Msg::SW_PAUSED>();
    if (!received.poll()) {
      say<Msg::SW_NOTHING>();
      result = IP_send(data, s.dist_addr);
      say<Msg::SW_RESENT>();
      say<Msg::SW_RESENT_NOTE>();
      continue;
    }
    say<Msg::SW_RECEIVED>();
    display_brel_pdu(received.pdu, text(Text::TITLE_RECEIVED));
    const brel_header& h = received.pdu.header;
    // A SYN-ACK repeated by a server that missed the handshake's last ACK
    // carries ack_num 0 too: it must never count as the acknowledgement.
    if (h.ack == 1 && h.syn == 0 && h.ack_num == widen(s.NoSeqLoc)) {
      say<Msg::SW_GOOD_ACK>();
      SocketFields next;
      next.seq_loc = toggle(s.NoSeqLoc);
      if (!transition(socket, WAITING, ESTABLISHED, next)) {
        report_stale(socket);
        return result;
      }
      display_enhanced_socket(socket_snapshot(socket), text(Text::TITLE_ACKED));
      return result;
    }
    if (h.ack == 1 && h.syn == 1) {
      say<Msg::SYN_ACK_REPEAT>();
      send_ack(s, h.seq_num, s.dist_addr, Text::TITLE_ACK_MADE,
               Text::TITLE_ACK_TO);
      continue;
    }
    say<Msg::BAD_PDU>();
  }
}

int established_close(int socket) {
  SocketFields closed;
  closed.fd = -1;
  if (valid_socket(socket) && transition(socket, ESTABLISHED, CLOSED, closed)) {
    return 0;
  }
  return -1;
}

void deliver_rows(int /*level*/, int /*index*/, const enhanced_socket& /*s*/,
                  const brel_pdu& pdu, brel_sock_addr /*addr*/) {
  app_buffer_put(pdu.payload);
  say<Msg::DATA_BUFFERED>();
}

void bit_data_rows(int /*level*/, int index, const enhanced_socket& s,
                   const brel_pdu& pdu, brel_sock_addr addr) {
  const brel_header& h = pdu.header;
  const protocol_state state = s.socket.state;
  if (h.ack == 0 && state == ESTABLISHED && h.seq_num == widen(s.NoSeqDist)) {
    if (!toggle_seq_dist(index, s.NoSeqDist)) {
      report_stale(index);
      return;
    }
    say<Msg::DATA_RECEIVED>();
    send_ack(s, h.seq_num, addr, Text::TITLE_ACK_MADE, Text::TITLE_ACK_TO);
    app_buffer_put(pdu.payload);
    say<Msg::DATA_BUFFERED>();
  } else if (h.ack == 0 && state == ESTABLISHED) {
    say<Msg::DATA_REPEAT>();
    send_ack(s, h.seq_num, addr, Text::TITLE_ACK_AGAIN,
             Text::TITLE_ACK_AGAIN_TO);
  } else {
    report_unexpected(s);
  }
}
