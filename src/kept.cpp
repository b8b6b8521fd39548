// Operations the engine keeps but no longer calls. They stay because they
// are part of the interface students and tests program against (declared in
// brel_internal.hpp and api/brel_core.hpp, with tests of their own): removing
// one would break a user's program, not the engine. Nothing in the engine
// depends on this file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/brel_core.hpp"
#include "api/link.hpp"
#include "api/wire.hpp"
#include "brel_internal.hpp"
#include "messages/messages.hpp"

// An entry bound to an address and not closed.
int bound_socket(int socket) {
  if (socket < 0 || socket >= BREL_MAX_SOCKETS) return 0;
  protocol_state s = sock_state(socket);
  return s == IDLE || s == CLOSING || s == CLOSED ? 0 : 1;
}

int same_addr(brel_sock_addr* addr1, brel_sock_addr* addr2) {
  if (addr1->port != addr2->port) return 0;
  if (addr1->ip_addr_size != addr2->ip_addr_size) return 0;
  if (addr1->ip_addr_size <= 0) return 1;
  return memcmp(addr1->ip_addr, addr2->ip_addr, addr1->ip_addr_size) == 0 ? 1
                                                                          : 0;
}

// The loss acceptance window: nothing in the engine stores into it.
int accept_loss(int socket) {
  if (socket < 0 || socket >= BREL_MAX_SOCKETS) return 0;
  int sum = 0;
  for (int8_t v : loss_window(socket).table) sum += v;
  return sum > 9 ? 1 : 0;
}

void addValueCircularBuff(circularBuffer* buffer, char Value) {
  int position = buffer->last_index + 1;
  // A position outside the window is ignored: nothing is written.
  if (position < 0 || position >= 10) return;
  buffer->table[position] = static_cast<int8_t>(Value);
}

brel_payload get_brel_data(ip_payload buff) {
  brel_payload out{};
  out.size = buff.size - BREL_HEADER_SIZE;
  out.data = static_cast<char*>(malloc(out.size > 0 ? out.size : 1));
  if (out.data == nullptr) return {nullptr, -1};
  if (out.size > 0) memcpy(out.data, buff.data + BREL_HEADER_SIZE, out.size);
  return out;
}

brel_header get_brel_header(ip_payload packet) {
  return wire_read_header(packet.data);
}

void print_header(brel_pdu bf) {
  say<Msg::CORE_HEADER>(static_cast<int>(bf.header.source_port),
                        static_cast<int>(bf.header.dest_port),
                        static_cast<int>(bf.header.seq_num),
                        static_cast<int>(bf.header.ack_num));
}

unsigned long get_now_time_usec() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<unsigned long>(ts.tv_sec) * 1000000UL +
         static_cast<unsigned long>(ts.tv_nsec) / 1000UL;
}

unsigned long get_now_time_msec() { return get_now_time_usec() / 1000UL; }

void set_loss_rate(unsigned short rate) { loss_rate = rate; }

int brel_core_send(brel_payload buff) {
  if (loss_drops(rand(), loss_rate)) {
    say<Msg::LINK_LOSS>();
    return buff.size;
  }
  return full_send(buff);
}
