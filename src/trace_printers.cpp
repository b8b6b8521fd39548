// The trace printers (see trace_printers.hpp).
#include "trace_printers.hpp"

#include <cstdlib>

#include "messages/messages.hpp"

namespace {

// Prints PDUs, socket entries and addresses as blocks of trace lines, each line a message id given
// to say with its values. A block starts with an opening message and ends with BLOCK_CLOSE.
// Address and payload texts come with their own size, so text_len and text_of are used as a pair.
// The two fatal ends print their line, then exit with status 1. STATE_NAMES is indexed by a
// state's numeric value, so its order must follow protocol_state.
const char* const STATE_NAMES[] = {"IDLE",         "CLOSED",      "SYN_SENT",
                                   "SYN_RECEIVED", "ESTABLISHED", "CLOSING",
                                   "ACCEPTING",    "WAITING"};

const char* state_name(protocol_state s) {
  int v = static_cast<int>(s);
  // The bound 8 is the length of STATE_NAMES and must change with it.
  return v >= 0 && v < 8 ? STATE_NAMES[v] : "UNKNOWN";
}

// Bounded text for "%.*s": a null text or a negative length prints nothing.
int text_len(const char* text, int32_t size) {
  return text == nullptr || size < 0 ? 0 : size;
}
const char* text_of(const char* text) { return text == nullptr ? "" : text; }

}  // namespace

void display_brel_pdu(brel_pdu pdu, const char* prefix) {
  say<Msg::PDU_OPEN>(prefix);
  say<Msg::PDU_ACK_FLAG>(pdu.header.ack);
  say<Msg::PDU_FIN_FLAG>(pdu.header.fin);
  say<Msg::PDU_SYN_FLAG>(pdu.header.syn);
  say<Msg::PDU_SOURCE_PORT>(pdu.header.source_port);
  say<Msg::PDU_DEST_PORT>(pdu.header.dest_port);
  say<Msg::PDU_SEQ_NUM>(pdu.header.seq_num);
  say<Msg::PDU_ACK_NUM>(pdu.header.ack_num);
  say<Msg::PDU_SIZE>(pdu.payload.size);
  // A negative size never reads the data.
  if (pdu.payload.size > 0) {
    // The length caps what is read, so a payload needs no terminating zero; a zero byte inside it
    // ends the text early.
    say<Msg::PDU_DATA>(text_len(pdu.payload.data, pdu.payload.size),
                       text_of(pdu.payload.data));
  } else if (pdu.payload.size < 0) {
    // Keeps a negative size apart in the trace from size 0, which prints PDU_NO_DATA.
    say<Msg::PDU_DATA>(0, "");
  } else {
    say<Msg::PDU_NO_DATA>();
  }
  say<Msg::BLOCK_CLOSE>();
}

void display_enhanced_socket(enhanced_socket sock, const char* prefix) {
  say<Msg::SOCKET_OPEN>(prefix);
  say<Msg::SOCKET_FD>(sock.socket.fd);
  say<Msg::SOCKET_STATE>(state_name(sock.socket.state));
  say<Msg::SOCKET_IP>(
      text_len(sock.socket.addr.ip_addr, sock.socket.addr.ip_addr_size),
      text_of(sock.socket.addr.ip_addr));
  say<Msg::SOCKET_PORT>(sock.socket.addr.port);
  say<Msg::SOCKET_REMOTE_IP>(
      text_len(sock.dist_addr.ip_addr, sock.dist_addr.ip_addr_size),
      text_of(sock.dist_addr.ip_addr));
  say<Msg::SOCKET_REMOTE_PORT>(sock.dist_addr.port);
  say<Msg::SOCKET_SEQ_LOC>(sock.NoSeqLoc);
  say<Msg::SOCKET_SEQ_DIST>(sock.NoSeqDist);
  say<Msg::BLOCK_CLOSE>();
}

void display_brel_sock_addr(brel_sock_addr addr, const char* prefix) {
  say<Msg::ADDR_OPEN>();
  say<Msg::ADDR_TITLE>(prefix);
  say<Msg::ADDR_IP>(text_len(addr.ip_addr, addr.ip_addr_size),
                    text_of(addr.ip_addr));
  say<Msg::ADDR_PORT>(addr.port);
  say<Msg::BLOCK_CLOSE>();
}

void call_trace(const char* name) { say<Msg::CALL>(name); }

void report_unexpected(const enhanced_socket& s) {
  say<Msg::UNEXPECTED>();
  display_enhanced_socket(s, text(Text::TITLE_SOCKET_STATE_NOW));
}

// The snapshot is taken here, so the trace shows the entry after the change, not the copy the
// caller decided on.
void report_stale(int socket) { report_unexpected(socket_snapshot(socket)); }

void not_connected() {
  say<Msg::NOT_CONNECTED>();
  exit(1);
}

void error(const char* message, int line) {
  say<Msg::FATAL_AT_LINE>(message, line);
  exit(1);
}
