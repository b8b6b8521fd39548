// The wire codec (see wire.hpp), the whole-datagram encoder and the send
// that writes a datagram and hands it on.
#include "api/wire.hpp"

#include <cstdlib>
#include <cstring>

void wire_write_header(char* out, const brel_header& h) {
  memcpy(out + WIRE_SOURCE_PORT, &h.source_port, sizeof h.source_port);
  memcpy(out + WIRE_DEST_PORT, &h.dest_port, sizeof h.dest_port);
  memcpy(out + WIRE_SEQ_NUM, &h.seq_num, sizeof h.seq_num);
  memcpy(out + WIRE_ACK_NUM, &h.ack_num, sizeof h.ack_num);
  memcpy(out + WIRE_SYN, &h.syn, 1);
  memcpy(out + WIRE_ACK, &h.ack, 1);
  memcpy(out + WIRE_FIN, &h.fin, 1);
}

brel_header wire_read_header(const char* in) {
  brel_header h{};
  memcpy(&h.source_port, in + WIRE_SOURCE_PORT, sizeof h.source_port);
  memcpy(&h.dest_port, in + WIRE_DEST_PORT, sizeof h.dest_port);
  memcpy(&h.seq_num, in + WIRE_SEQ_NUM, sizeof h.seq_num);
  memcpy(&h.ack_num, in + WIRE_ACK_NUM, sizeof h.ack_num);
  memcpy(&h.syn, in + WIRE_SYN, 1);
  memcpy(&h.ack, in + WIRE_ACK, 1);
  memcpy(&h.fin, in + WIRE_FIN, 1);
  return h;
}

brel_payload get_full_stream(brel_pdu pk) {
  brel_payload out{};
  out.size = pk.payload.size + BREL_HEADER_SIZE;
  out.data = static_cast<char*>(malloc(out.size));
  if (out.data == nullptr) return {nullptr, -1};
  wire_write_header(out.data, pk.header);
  if (pk.payload.size > 0) {
    memcpy(out.data + BREL_HEADER_SIZE, pk.payload.data, pk.payload.size);
  }
  return out;
}

int wire_send(const brel_pdu& pk, datagram_output out) {
  // A message of the largest size at most (every one the engine sends) is
  // written on the stack: no allocation per datagram.
  if (pk.payload.size >= 0 && pk.payload.size <= BREL_MAX_MESSAGE) {
    char bytes[BREL_HEADER_SIZE + BREL_MAX_MESSAGE];
    wire_write_header(bytes, pk.header);
    if (pk.payload.size > 0) {
      memcpy(bytes + BREL_HEADER_SIZE, pk.payload.data, pk.payload.size);
    }
    return out(bytes, BREL_HEADER_SIZE + pk.payload.size);
  }
  brel_payload datagram = get_full_stream(pk);
  if (datagram.data == nullptr) return -1;
  const int sent = out(datagram.data, datagram.size);
  free(datagram.data);
  return sent;
}
