// Making PDUs and sending acknowledgements (see pdu.hpp).
#include "pdu.hpp"

#include "trace_printers.hpp"

// Fills PDUs and sends them: data_pdu and send_ack start from a zeroed PDU and pass it through
// set_brel_pdu, which keeps the data pointer as given, so the bytes must outlive the PDU. Both
// senders print their blocks before IP_send.
void set_brel_pdu(brel_pdu* pdu, uint16_t source_port, uint16_t dest_port,
                  uint32_t seq_num, uint32_t ack_num, uint8_t syn, uint8_t ack,
                  uint8_t fin, char* data, int32_t size) {
  pdu->header.source_port = source_port;
  pdu->header.dest_port = dest_port;
  pdu->header.seq_num = seq_num;
  pdu->header.ack_num = ack_num;
  pdu->header.syn = syn;
  pdu->header.ack = ack;
  pdu->header.fin = fin;
  pdu->payload.data = data;
  pdu->payload.size = size;
}

brel_pdu data_pdu(const enhanced_socket& s, uint32_t seq, char* data,
                  int32_t size) {
  brel_pdu pdu{};
  // No flag is set and ack_num is BREL_NO_NUMBER: a data PDU acknowledges nothing.
  set_brel_pdu(&pdu, s.socket.addr.port, s.dist_addr.port, seq, BREL_NO_NUMBER,
               0, 0, 0, data, size);
  return pdu;
}

int send_data(const enhanced_socket& s, const brel_pdu& pdu) {
  display_brel_pdu(pdu, text(Text::TITLE_DATA_MADE));
  display_brel_sock_addr(s.dist_addr, text(Text::TITLE_DATA_TO));
  int result = IP_send(pdu, s.dist_addr);
  // Printed whatever result holds; only the return value tells the caller the outcome.
  say<Msg::DATA_SENT>();
  return result;
}

void send_ack(const enhanced_socket& s, uint32_t ack_num, brel_sock_addr addr,
              Text pdu_title, Text addr_title) {
  brel_pdu ack{};
  // dest_port comes from s, not from addr, so s.dist_addr must already hold the peer's port.
  set_brel_pdu(&ack, s.socket.addr.port, s.dist_addr.port, BREL_NO_NUMBER,
               ack_num, 0, 1, 0, nullptr, 0);
  display_brel_pdu(ack, text(pdu_title));
  display_brel_sock_addr(addr, text(addr_title));
  IP_send(ack, addr);
}
