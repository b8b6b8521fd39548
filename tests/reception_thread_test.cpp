// The reception thread of a server-mode core: what it prints around every
// datagram, and the payload it hands to the dispatcher (at level 1 the
// dispatcher queues every payload, so the delivery queue shows it).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/brel_core_internal.hpp"
#include "brel_internal.hpp"
#include "support/fake_peer.hpp"
#include "support/stdout_capture.hpp"

namespace {

std::string pattern(int size) {
  std::string s(size, '\0');
  for (int i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// One datagram from the fake client (or from a stranger) and the payload size
// the dispatcher must get, or -1 when the reception fails.
struct Arrival {
  Bytes datagram;
  int delivered;
  bool foreign = false;  // dropped inside the receive: no line at all
};

// A payload beyond the thread's buffer is a reception error: never handed on
// cut.
Arrival data(int payload) {
  return {pdu_bytes(1, 1234, 0, 0, 0, 0, 0, pattern(payload)),
          payload <= payload_size ? payload : -1};
}

// 100 datagrams of 1 to 100 bytes, a stranger's after every tenth, an
// error every 25th.
std::vector<Arrival> burst() {
  std::vector<Arrival> out;
  for (int i = 1; i <= 100; ++i) {
    out.push_back(i % 25 == 0 ? Arrival{Bytes(14, 0x03), -1} : data(i));
    if (i % 10 == 0) out.push_back({data(i).datagram, -1, true});
  }
  return out;
}

struct Scenario {
  const char* name;
  std::vector<Arrival> arrivals;
};

const Scenario kScenarios[] = {
    {"FullCapacityWhole", {data(BREL_MAX_MESSAGE)}},
    {"OneByteBeyondIsAnErrorAndTheNextIsWhole",
     {data(BREL_MAX_MESSAGE + 1), data(BREL_MAX_MESSAGE)}},
    {"LargestDatagramIsAnError", {data(65507 - BREL_HEADER_SIZE), data(7)}},
    {"CapacityResetEveryPass", {data(10), data(1000)}},
    {"ShortDatagramIsAnErrorAndTheThreadGoesOn",
     {{Bytes(14, 0x01), -1}, data(5)}},
    {"ForeignDatagramsAreDroppedSilently",
     {{data(4).datagram, -1, true}, data(6), {Bytes(3, 0x02), -1, true}}},
    // Queued faster than the thread reads: several reads' worth, each
    // datagram with its lines and in order, the strangers among them gone.
    {"BurstDeeperThanOneRead", burst()},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ReceptionThread : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReceptionThread, HandsEveryDatagramToTheDispatcher) {
  version = 1;
  debug = 0;
  FakePeer client = FakePeer::client();
  FakePeer stranger(BREL_CLIENT_UDP_PORT + 5, BREL_SERVER_UDP_PORT);
  StdoutCapture out;
  set_dispatcher(process_received_PDU);  // as brel_socket does
  ASSERT_EQ(initialize_components(SERVER), 1);

  // A last datagram marks the end: once its payload is queued, every line of
  // the earlier datagrams has been written.
  std::vector<Arrival> arrivals = GetParam().arrivals;
  arrivals.push_back(data(3));
  for (const Arrival& a : arrivals) {
    (a.foreign ? stranger : client).inject(a.datagram);
  }

  std::vector<std::string> got;
  for (const Arrival& a : arrivals) {
    if (a.delivered < 0) continue;
    std::string area(2000, '\0');
    int n = app_buffer_get({area.data(), 2000});
    got.push_back(area.substr(0, n < 0 ? 0 : n));
  }
  std::vector<std::string> lines = out.lines();
  out.stop();

  std::vector<std::string> expected_got;
  std::vector<std::string> expected_lines = {
      "[BREL-CORE] Demarrage du thread de reception reseau..."};
  for (size_t i = 0; i < arrivals.size(); ++i) {
    const Arrival& a = arrivals[i];
    if (a.foreign) continue;
    if (a.delivered >= 0) expected_got.push_back(pattern(a.delivered));
    expected_lines.insert(expected_lines.end(),
                          {"je vais recv", "debug : 169", "j'ai recv"});
    // The end marker's last line may still be on its way.
    if (i + 1 < arrivals.size()) {
      expected_lines.push_back(a.delivered < 0 ? "Error in recv"
                                               : "data in the buffer");
    }
  }
  EXPECT_EQ(got, expected_got);
  ASSERT_GE(lines.size(), expected_lines.size());
  lines.resize(expected_lines.size());
  EXPECT_EQ(lines, expected_lines);
}

INSTANTIATE_TEST_SUITE_P(Core, ReceptionThread, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return info.param.name; });

}  // namespace
