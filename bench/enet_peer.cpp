// The ENet side of scripts/versus_enet.sh, for the benchmark only: the same
// job as BREL's client and server (every line of standard input one
// reliable message, client to server, each delivered once and in order),
// done by ENet on one reliable channel. Single-threaded: each mode is one
// loop around enet_host_service.
//
//   enet_peer server PORT LINES
//     Serves one client on 127.0.0.1:PORT. Writes "ready" on descriptor 3
//     (when open) once bound, then every message of channel 0 to standard
//     output as it came; after LINES of them it answers "done" on channel
//     1. Echoes every message of channel 1 (the client's warm-up). Its
//     client's peer gets five times ENet's time-outs. Exits 0
//     once the client leaves or has been silent for 120 s; 1 on an error, a
//     message that is not one line, or more than LINES messages.
//   enet_peer client PORT settled|shipped
//     Reads its lines first (one message each, the newline included), then
//     connects and sends them all on channel 0, reliable, and waits for the
//     server's "done". "shipped" runs ENet as it comes and times from the
//     connect; "settled" first exchanges WARMUP echoes on channel 1, one at
//     a time, so that the round-trip estimate has settled from its 500 ms
//     start, with the peer's time-outs widened from the connect on so that
//     the peer is not given up at 20 % loss, and times from the first line.
//     Prints one line of key=value on standard output: result (done, gave-up or
//     too-long), elapsed_s, confirmed (lines the server confirmed, 0 unless
//     done), rtt_start_ms and rtt_end_ms (the round-trip estimate when timing
//     starts and at the end), sent_datagrams and received_datagrams (the
//     client host's UDP datagrams while timed: how many messages ENet
//     packed into each).
#include <enet/enet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kWarmup = 200;
// A run that is still going after this long is reported, not waited for.
constexpr double kLongestRunSeconds = 300.0;
constexpr enet_uint32 kServiceMs = 1;
constexpr char kDone[] = "done";
// A server whose client has gone silent this long leaves: long enough for
// the back-off of a client whose round-trip estimate is still at ENet's
// 500 ms start (a few losses in a row during the warm-up at 20 % put tens
// of seconds between its attempts).
constexpr double kSilentSeconds = 120.0;

double now_s() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

bool parse_port(const char* text, enet_uint16* port) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1 || value > 65535) return false;
  *port = static_cast<enet_uint16>(value);
  return true;
}

ENetAddress loopback(enet_uint16 port) {
  ENetAddress address{};
  enet_address_set_host_ip(&address, "127.0.0.1");
  address.port = port;
  return address;
}

// Five times ENet's own limits: at 20 % loss each way a message is sent
// five or more times once in a few hundred, and the shipped limits give the
// peer up after 32 attempts' worth of back-off.
void widen_timeouts(ENetPeer* peer) {
  enet_peer_timeout(peer, 5 * ENET_PEER_TIMEOUT_LIMIT,
                    5 * ENET_PEER_TIMEOUT_MINIMUM,
                    5 * ENET_PEER_TIMEOUT_MAXIMUM);
}

void send_reliable(ENetPeer* peer, enet_uint8 channel, const void* data,
                   size_t size) {
  ENetPacket* packet =
      enet_packet_create(data, size, ENET_PACKET_FLAG_RELIABLE);
  enet_peer_send(peer, channel, packet);
}

int run_server(enet_uint16 port, long lines) {
  ENetAddress address = loopback(port);
  ENetHost* host = enet_host_create(&address, 1, 2, 0, 0);
  if (host == nullptr) {
    fprintf(stderr, "enet_peer: cannot bind 127.0.0.1:%u\n", port);
    return 1;
  }
  if (write(3, "ready\n", 6) == 6) close(3);
  long received = 0;
  int status = 0;
  bool running = true;
  bool met = false;
  double last_event = now_s();
  while (running) {
    ENetEvent event;
    int got = enet_host_service(host, &event, 100);
    if (got < 0) {
      fprintf(stderr, "enet_peer: enet_host_service failed\n");
      status = 1;
      break;
    }
    if (got == 0) {
      if (met && now_s() - last_event > kSilentSeconds) {
        fprintf(stderr, "enet_peer: the client has been silent for %.0f s\n",
                kSilentSeconds);
        break;
      }
      continue;
    }
    met = true;
    last_event = now_s();
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        // The server never gives its client up: whether a run ends that
        // way is the client's limits' doing.
        widen_timeouts(event.peer);
        break;
      case ENET_EVENT_TYPE_RECEIVE: {
        const ENetPacket* packet = event.packet;
        if (event.channelID == 1) {
          send_reliable(event.peer, 1, packet->data, packet->dataLength);
        } else {
          size_t size = packet->dataLength;
          if (received == lines || size == 0 ||
              packet->data[size - 1] != '\n' ||
              memchr(packet->data, '\n', size) != packet->data + size - 1) {
            fprintf(stderr, "enet_peer: message %ld is not one expected line\n",
                    received + 1);
            status = 1;
            running = false;
          } else {
            fwrite(packet->data, 1, size, stdout);
            if (++received == lines) {
              fflush(stdout);
              send_reliable(event.peer, 1, kDone, sizeof kDone);
            }
          }
        }
        enet_packet_destroy(event.packet);
        break;
      }
      case ENET_EVENT_TYPE_DISCONNECT:
        running = false;
        break;
      default:
        break;
    }
  }
  fflush(stdout);
  fprintf(stderr, "enet_peer: server received %ld of %ld lines\n", received,
          lines);
  enet_host_destroy(host);
  return status;
}

struct ClientRun {
  const char* result = "too-long";
  double elapsed = 0;
  long confirmed = 0;
  enet_uint32 rtt_start = 0;
  enet_uint32 rtt_end = 0;
  enet_uint32 sent = 0;
  enet_uint32 received = 0;
};

// Services the host until `want` says stop, the peer is lost or the run
// has lasted too long. Returns the event that stopped it (NONE otherwise).
template <typename Want>
ENetEventType service_until(ENetHost* host, double started, Want want) {
  while (now_s() - started < kLongestRunSeconds) {
    ENetEvent event;
    int got = enet_host_service(host, &event, kServiceMs);
    if (got < 0) return ENET_EVENT_TYPE_DISCONNECT;
    if (got == 0) continue;
    if (event.type == ENET_EVENT_TYPE_DISCONNECT) return event.type;
    bool stop = want(event);
    if (event.type == ENET_EVENT_TYPE_RECEIVE)
      enet_packet_destroy(event.packet);
    if (stop) return event.type;
  }
  return ENET_EVENT_TYPE_NONE;
}

int run_client(enet_uint16 port, bool settled) {
  std::vector<std::string> lines;
  {
    static char line[1000];
    while (fgets(line, sizeof line, stdin) != nullptr) lines.emplace_back(line);
  }
  ENetHost* host = enet_host_create(nullptr, 1, 2, 0, 0);
  if (host == nullptr) {
    fprintf(stderr, "enet_peer: cannot create the client host\n");
    return 1;
  }
  ENetAddress address = loopback(port);
  ClientRun run;
  double started = now_s();
  ENetPeer* peer = enet_host_connect(host, &address, 2, 0);
  if (peer == nullptr) {
    fprintf(stderr, "enet_peer: no peer for the connect\n");
    enet_host_destroy(host);
    return 1;
  }
  auto connected = [](const ENetEvent& e) {
    return e.type == ENET_EVENT_TYPE_CONNECT;
  };
  if (settled) widen_timeouts(peer);
  ENetEventType stop = service_until(host, started, connected);
  if (stop == ENET_EVENT_TYPE_CONNECT && settled) {
    for (int i = 0; i < kWarmup && stop == ENET_EVENT_TYPE_CONNECT; ++i) {
      send_reliable(peer, 1, &i, sizeof i);
      stop = service_until(host, started, [](const ENetEvent& e) {
        return e.type == ENET_EVENT_TYPE_RECEIVE && e.channelID == 1;
      });
      if (stop == ENET_EVENT_TYPE_RECEIVE) stop = ENET_EVENT_TYPE_CONNECT;
    }
    started = now_s();
  }
  if (stop == ENET_EVENT_TYPE_CONNECT) {
    run.rtt_start = peer->roundTripTime;
    host->totalSentPackets = 0;
    host->totalReceivedPackets = 0;
    for (const std::string& line : lines) {
      send_reliable(peer, 0, line.data(), line.size());
    }
    stop = service_until(host, started, [](const ENetEvent& e) {
      return e.type == ENET_EVENT_TYPE_RECEIVE && e.channelID == 1 &&
             e.packet->dataLength == sizeof kDone &&
             memcmp(e.packet->data, kDone, sizeof kDone) == 0;
    });
  }
  run.elapsed = now_s() - started;
  run.rtt_end = peer->roundTripTime;
  run.sent = host->totalSentPackets;
  run.received = host->totalReceivedPackets;
  if (stop == ENET_EVENT_TYPE_RECEIVE) {
    run.result = "done";
    run.confirmed = static_cast<long>(lines.size());
  } else if (stop == ENET_EVENT_TYPE_DISCONNECT) {
    run.result = "gave-up";
  }
  printf(
      "result=%s elapsed_s=%.6f confirmed=%ld rtt_start_ms=%u rtt_end_ms=%u "
      "sent_datagrams=%u received_datagrams=%u\n",
      run.result, run.elapsed, run.confirmed, run.rtt_start, run.rtt_end,
      run.sent, run.received);
  fflush(stdout);
  if (stop == ENET_EVENT_TYPE_RECEIVE) {
    // Leave politely: the server exits on the disconnect.
    enet_peer_disconnect(peer, 0);
    double leaving = now_s();
    while (now_s() - leaving < 3.0) {
      ENetEvent event;
      int got = enet_host_service(host, &event, 100);
      if (got < 0 || (got > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT))
        break;
      if (got > 0 && event.type == ENET_EVENT_TYPE_RECEIVE)
        enet_packet_destroy(event.packet);
    }
  }
  enet_host_destroy(host);
  return stop == ENET_EVENT_TYPE_RECEIVE ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  enet_uint16 port = 0;
  const char* usage =
      "usage: enet_peer server PORT LINES | enet_peer client PORT "
      "settled|shipped\n";
  if (argc != 4 || !parse_port(argv[2], &port)) {
    fputs(usage, stderr);
    return 2;
  }
  bool server = strcmp(argv[1], "server") == 0;
  long lines = 0;
  if (server) {
    char* end = nullptr;
    lines = std::strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || lines < 1) {
      fputs(usage, stderr);
      return 2;
    }
  } else if (strcmp(argv[1], "client") != 0 ||
             (strcmp(argv[3], "settled") != 0 &&
              strcmp(argv[3], "shipped") != 0)) {
    fputs(usage, stderr);
    return 2;
  }
  if (enet_initialize() != 0) {
    fprintf(stderr, "enet_peer: enet_initialize failed\n");
    return 1;
  }
  int status = server ? run_server(port, lines)
                      : run_client(port, strcmp(argv[3], "settled") == 0);
  enet_deinitialize();
  return status;
}
