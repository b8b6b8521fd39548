// The socket table: the entries, the number handed out so far, and the only
// code that reads or writes them (see socket_table.hpp for the rules).
#include "socket_table.hpp"

#include <pthread.h>

enhanced_socket tab_sockets[BREL_MAX_SOCKETS];
std::atomic<int32_t> socket_desc{0};

namespace {

// Guards addr, dist_addr, NoSeqLoc and NoSeqDist of every entry, and makes a
// transition's check, its fields and its new state one step.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

std::atomic<int> resenders[BREL_MAX_SOCKETS];

class Locked {
 public:
  Locked() { pthread_mutex_lock(&table_lock); }
  ~Locked() { pthread_mutex_unlock(&table_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

std::atomic_ref<protocol_state> state_of(int socket) {
  return std::atomic_ref<protocol_state>(tab_sockets[socket].socket.state);
}

std::atomic_ref<int32_t> fd_of(int socket) {
  return std::atomic_ref<int32_t>(tab_sockets[socket].socket.fd);
}

// With table_lock held.
void write_fields(int socket, const SocketFields& f) {
  enhanced_socket& e = tab_sockets[socket];
  if (f.addr) e.socket.addr = *f.addr;
  if (f.dist_addr) e.dist_addr = *f.dist_addr;
  if (f.seq_loc) e.NoSeqLoc = *f.seq_loc;
  if (f.seq_dist) e.NoSeqDist = *f.seq_dist;
  if (f.fd) fd_of(socket).store(*f.fd);
}

// With table_lock held.
enhanced_socket copy_of(int socket) {
  enhanced_socket copy = tab_sockets[socket];
  copy.socket.fd = fd_of(socket).load();
  copy.socket.state = state_of(socket).load();
  return copy;
}

}  // namespace

int valid_socket(int socket) {
  return socket >= 0 && socket < socket_desc.load() && sock_fd(socket) != -1
             ? 1
             : 0;
}

protocol_state sock_state(int socket) { return state_of(socket).load(); }

int32_t sock_fd(int socket) { return fd_of(socket).load(); }

enhanced_socket socket_snapshot(int socket) {
  Locked held;
  return copy_of(socket);
}

circularBuffer loss_window(int socket) {
  Locked held;
  return tab_sockets[socket].buffer;
}

int take_entry() {
  Locked held;
  int index = socket_desc.load();
  if (index >= BREL_MAX_SOCKETS) return -1;
  tab_sockets[index].NoSeqLoc = 0;
  fd_of(index).store(index);
  state_of(index).store(IDLE);
  // Handing the number out publishes the entry to the dispatcher's search.
  socket_desc.store(index + 1);
  return index;
}

bool transition(int socket, protocol_state from, protocol_state to,
                const SocketFields& fields) {
  Locked held;
  if (state_of(socket).load() != from) return false;
  write_fields(socket, fields);
  protocol_state expected = from;
  // Every writer of the state holds the lock, so this cannot fail; it is the
  // compare-exchange that makes the check and the change one.
  return state_of(socket).compare_exchange_strong(expected, to);
}

void transition_any(int socket, protocol_state to, const SocketFields& fields) {
  Locked held;
  write_fields(socket, fields);
  state_of(socket).store(to);
}

bool toggle_seq_dist(int socket, int8_t from_bit) {
  Locked held;
  enhanced_socket& e = tab_sockets[socket];
  if (state_of(socket).load() != ESTABLISHED || e.NoSeqDist != from_bit) {
    return false;
  }
  e.NoSeqDist = static_cast<int8_t>((from_bit + 1) % 2);
  return true;
}

int find_socket(uint16_t port, enhanced_socket* copy) {
  Locked held;
  int count = socket_desc.load();
  for (int i = 0; i < count; ++i) {
    if (tab_sockets[i].socket.addr.port == port) {
      *copy = copy_of(i);
      return i;
    }
  }
  return -1;
}

void resender_started(int socket) { ++resenders[socket]; }

void resender_ended(int socket) { --resenders[socket]; }

bool resender_running(int socket) { return resenders[socket].load() > 0; }

void preset_entry(int socket, const enhanced_socket& values) {
  Locked held;
  enhanced_socket& e = tab_sockets[socket];
  e.socket.addr = values.socket.addr;
  e.dist_addr = values.dist_addr;
  e.NoSeqLoc = values.NoSeqLoc;
  e.NoSeqDist = values.NoSeqDist;
  e.buffer = values.buffer;
  fd_of(socket).store(values.socket.fd);
  state_of(socket).store(values.socket.state);
}
