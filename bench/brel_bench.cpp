// Micro-benchmarks of the per-message work that BREL adds on top of the
// protocol's own waits: the wire codec, the server's dispatcher on new data
// (acknowledgement sent, payload queued) and the delivery queue.
//
// Binds the fixed UDP ports: run it in a network namespace of its own,
//   unshare -n bash -c 'ip link set lo up; build/bin/brel_bench'
// The engine's trace lines go to /dev/null; the results go to the original
// standard output.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <ostream>
#include <vector>

#include "api/brel_core.hpp"
#include "api/brel_core_internal.hpp"
#include "brel_internal.hpp"
#include "support/socket_preset.hpp"

namespace {

constexpr uint16_t BREL_PORT = 1234;
// Iterations between two drains of the peer's socket and the delivery queue,
// done with the timer paused.
constexpr int DRAIN_EVERY = 256;

std::vector<char> payload_of(int size) {
  std::vector<char> bytes(size > 0 ? size : 1);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = 'a' + i % 26;
  return bytes;
}

// ---------------------------------------------------------------------------
// Wire codec
// ---------------------------------------------------------------------------

// Encode one data PDU, decode header and payload from the datagram, release
// both buffers: what one message costs the two ends in codec work.
void BM_CodecRoundTrip(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  std::vector<char> bytes = payload_of(size);
  brel_pdu pdu{};
  set_brel_pdu(&pdu, BREL_PORT, BREL_PORT, 1, BREL_NO_NUMBER, 0, 0, 0,
               bytes.data(), size);
  for (auto _ : state) {
    brel_payload wire = get_full_stream(pdu);
    ip_payload datagram{wire.data, wire.size};
    brel_header header = get_brel_header(datagram);
    brel_payload data = get_brel_data(datagram);
    benchmark::DoNotOptimize(header);
    benchmark::DoNotOptimize(data.data);
    free(data.data);
    free(wire.data);
  }
  state.SetBytesProcessed(state.iterations() * (size + BREL_HEADER_SIZE));
}
BENCHMARK(BM_CodecRoundTrip)->Arg(0)->Arg(64)->Arg(1485);

// The floor: one copy of the datagram's bytes into a buffer that already
// exists.
void BM_Memcpy(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0)) + BREL_HEADER_SIZE;
  std::vector<char> from = payload_of(size);
  std::vector<char> to(size);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(64)->Arg(1485);

// The floor for a codec whose results are buffers the caller frees: two
// allocations, two copies, two releases, nothing else.
void BM_MallocMemcpyTwice(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  std::vector<char> from = payload_of(size + BREL_HEADER_SIZE);
  for (auto _ : state) {
    char* wire = static_cast<char*>(malloc(size + BREL_HEADER_SIZE));
    memcpy(wire, from.data(), size + BREL_HEADER_SIZE);
    benchmark::DoNotOptimize(wire);
    char* data = static_cast<char*>(malloc(size > 0 ? size : 1));
    memcpy(data, wire + BREL_HEADER_SIZE, size);
    benchmark::DoNotOptimize(data);
    benchmark::ClobberMemory();
    free(data);
    free(wire);
  }
  state.SetBytesProcessed(state.iterations() * (size + BREL_HEADER_SIZE));
}
BENCHMARK(BM_MallocMemcpyTwice)->Arg(0)->Arg(64)->Arg(1485);

// ---------------------------------------------------------------------------
// Delivery queue
// ---------------------------------------------------------------------------

// One put (copy in) and one get (copy out) on an otherwise empty queue.
void BM_QueuePutGet(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  std::vector<char> bytes = payload_of(size);
  std::vector<char> into(payload_size);
  brel_payload in{bytes.data(), size};
  brel_payload out{into.data(), static_cast<int32_t>(into.size())};
  for (auto _ : state) {
    app_buffer_put(in);
    benchmark::DoNotOptimize(app_buffer_get(out));
  }
}
BENCHMARK(BM_QueuePutGet)->Arg(64)->Arg(1485);

// The server's main thread: takes messages until an empty one, and posts
// taken after each.
sem_t taken;
void* reader(void*) {
  std::vector<char> into(payload_size);
  brel_payload out{into.data(), payload_size};
  while (app_buffer_get(out) > 0) sem_post(&taken);
  return nullptr;
}

// Seconds between two readings of the monotonic clock.
double seconds_between(const timespec& start, const timespec& end) {
  return static_cast<double>(end.tv_sec - start.tv_sec) +
         static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

// A put that wakes the application thread blocked in its get: the hand-over
// every message pays in the server. Only the put is timed.
void BM_QueuePutWakesReader(benchmark::State& state) {
  std::vector<char> bytes = payload_of(static_cast<int>(state.range(0)));
  brel_payload in{bytes.data(), static_cast<int32_t>(state.range(0))};
  pthread_t tid;
  sem_init(&taken, 0, 0);
  if (pthread_create(&tid, nullptr, reader, nullptr) != 0) {
    state.SkipWithError("no reader thread");
    return;
  }
  for (auto _ : state) {
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    app_buffer_put(in);
    clock_gettime(CLOCK_MONOTONIC, &end);
    state.SetIterationTime(seconds_between(start, end));
    sem_wait(&taken);
  }
  app_buffer_put(brel_payload{nullptr, 0});
  pthread_join(tid, nullptr);
  sem_destroy(&taken);
}
BENCHMARK(BM_QueuePutWakesReader)->Arg(64)->UseManualTime();

// ---------------------------------------------------------------------------
// Server data path
// ---------------------------------------------------------------------------

// A plain UDP socket on the client's port: the acknowledgements land in a real
// receive queue, as they do when the client runs. -1 when the port is taken.
int open_peer() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(BREL_CLIENT_UDP_PORT);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Datagrams taken from the peer's socket without waiting.
int drain_peer(int fd) {
  char buf[64];
  int n = 0;
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

// Entries taken from the delivery queue, which holds exactly `count`.
void drain_queue(int count, brel_payload out) {
  for (int i = 0; i < count; ++i) app_buffer_get(out);
}

// The server core once per process, and socket 0 preset to ESTABLISHED on
// BREL port 1234 expecting seq 0. Returns the socket or -1.
int established_server_socket() {
  static int sock = [] {
    version = 2;
    debug = 0;
    set_loss_rate(0);
    int s = brel_socket(SERVER);
    if (s < 0) return -1;
    make_established(s, BREL_PORT, BREL_PORT);
    return s;
  }();
  return sock;
}

// Socket, peer and PDU of one data-path run; ok is false (and the run
// skipped) when the core or the peer's port is not available or the PDU does
// not take the new-data branch.
struct DataPath {
  int sock = -1;
  int peer = -1;
  std::vector<char> bytes;
  std::vector<char> into = std::vector<char>(payload_size);
  brel_payload out{into.data(), payload_size};
  brel_sock_addr from{"localhost", BREL_LOCALHOST_SIZE, BREL_PORT};
  brel_pdu pdu{};
  bool ok = false;

  DataPath(benchmark::State& state, int size) : bytes(payload_of(size)) {
    sock = established_server_socket();
    peer = open_peer();
    if (sock < 0 || peer < 0) {
      state.SkipWithError("core or peer port unavailable (run in a namespace)");
      return;
    }
    set_brel_pdu(&pdu, BREL_PORT, BREL_PORT, 0, BREL_NO_NUMBER, 0, 0, 0,
                 bytes.data(), size);
    drain_peer(peer);
    // One call outside the timer shows that this is the new-data branch: the
    // expected seq moves on, one entry is queued, one ack reaches the peer.
    const int8_t expected = socket_snapshot(sock).NoSeqDist;
    pdu.header.seq_num = static_cast<uint32_t>(expected);
    process_received_PDU(pdu, from);
    char ack[64];
    ok = socket_snapshot(sock).NoSeqDist != expected &&
         app_buffer_get(out) == size &&
         recv(peer, ack, sizeof ack, MSG_DONTWAIT) == BREL_HEADER_SIZE;
    if (!ok) state.SkipWithError("the PDU did not take the new-data branch");
  }
  ~DataPath() {
    if (peer >= 0) close(peer);
  }
  // The next new data PDU through the dispatcher.
  void dispatch_next() {
    pdu.header.seq_num ^= 1;
    process_received_PDU(pdu, from);
  }
};

// A new data PDU (the expected seq every time) handed to the dispatcher: the
// acknowledgement is encoded and sent through the lossy send, the payload is
// copied into the delivery queue. Nobody waits on the queue; it and the peer's
// socket are emptied every DRAIN_EVERY calls with the timer paused (the get is
// measured by BM_QueuePutGet).
void BM_DispatchNewData(benchmark::State& state) {
  DataPath path(state, static_cast<int>(state.range(0)));
  if (!path.ok) return;
  int queued = 0;
  for (auto _ : state) {
    path.dispatch_next();
    if (++queued == DRAIN_EVERY) {
      state.PauseTiming();
      drain_queue(queued, path.out);
      drain_peer(path.peer);
      queued = 0;
      state.ResumeTiming();
    }
  }
  drain_queue(queued, path.out);
  drain_peer(path.peer);
}
BENCHMARK(BM_DispatchNewData)->Arg(64)->Arg(1485);

// The same with the application thread blocked on the queue, as in the
// running server: the put also wakes it. One message at a time, as the
// stop-and-wait peer sends them, so the two threads never contend for the
// queue's lock; only the dispatcher call is timed (the wait for the reader is
// not), so the CPU column means nothing here.
void BM_DispatchNewDataWakesReader(benchmark::State& state) {
  DataPath path(state, static_cast<int>(state.range(0)));
  if (!path.ok) return;
  pthread_t tid;
  sem_init(&taken, 0, 0);
  if (pthread_create(&tid, nullptr, reader, nullptr) != 0) {
    state.SkipWithError("no reader thread");
    return;
  }
  int sent = 0;
  for (auto _ : state) {
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    path.dispatch_next();
    clock_gettime(CLOCK_MONOTONIC, &end);
    state.SetIterationTime(seconds_between(start, end));
    sem_wait(&taken);
    if (++sent == DRAIN_EVERY) {
      drain_peer(path.peer);
      sent = 0;
    }
  }
  app_buffer_put(brel_payload{nullptr, 0});
  pthread_join(tid, nullptr);
  sem_destroy(&taken);
  drain_peer(path.peer);
}
BENCHMARK(BM_DispatchNewDataWakesReader)->Arg(64)->Arg(1485)->UseManualTime();

// The acknowledgement's share: encode a 15-byte PDU, draw, send.
void BM_SendAck(benchmark::State& state) {
  int peer = open_peer();
  if (established_server_socket() < 0 || peer < 0) {
    state.SkipWithError("core or peer port unavailable (run in a namespace)");
    if (peer >= 0) close(peer);
    return;
  }
  brel_pdu ack{};
  set_brel_pdu(&ack, BREL_PORT, BREL_PORT, BREL_NO_NUMBER, 0, 0, 1, 0, nullptr,
               0);
  brel_sock_addr to{"localhost", BREL_LOCALHOST_SIZE, BREL_PORT};
  int sent = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(IP_send(ack, to));
    if (++sent == DRAIN_EVERY) {
      state.PauseTiming();
      drain_peer(peer);
      sent = 0;
      state.ResumeTiming();
    }
  }
  drain_peer(peer);
  close(peer);
}
BENCHMARK(BM_SendAck);

// The floor of that: the same 15 bytes, already encoded, straight to the
// socket with no loss draw.
void BM_FullSendFloor(benchmark::State& state) {
  int peer = open_peer();
  if (established_server_socket() < 0 || peer < 0) {
    state.SkipWithError("core or peer port unavailable (run in a namespace)");
    if (peer >= 0) close(peer);
    return;
  }
  brel_pdu ack{};
  set_brel_pdu(&ack, BREL_PORT, BREL_PORT, BREL_NO_NUMBER, 0, 0, 1, 0, nullptr,
               0);
  brel_payload wire = get_full_stream(ack);
  int sent = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(full_send(wire));
    if (++sent == DRAIN_EVERY) {
      state.PauseTiming();
      drain_peer(peer);
      sent = 0;
      state.ResumeTiming();
    }
  }
  free(wire.data);
  drain_peer(peer);
  close(peer);
}
BENCHMARK(BM_FullSendFloor);

// The console report, remembering whether a benchmark could not run (so that
// a smoke run fails on it).
class CheckingReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) failed_ = failed_ || run.error_occurred;
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // The engine prints through C stdio: send that to /dev/null and give the
  // reporter a stream on a copy of the original descriptor.
  int results_fd = dup(STDOUT_FILENO);
  if (results_fd < 0 || freopen("/dev/null", "w", stdout) == nullptr) {
    return 1;
  }
  __gnu_cxx::stdio_filebuf<char> results_buf(results_fd, std::ios::out);
  std::ostream results(&results_buf);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CheckingReporter reporter(isatty(results_fd)
                                ? benchmark::ConsoleReporter::OO_Defaults
                                : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&results);
  reporter.SetErrorStream(&results);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  results.flush();
  return reporter.failed() ? 1 : 0;
}
