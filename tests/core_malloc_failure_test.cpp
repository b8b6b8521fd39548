// The link core when malloc fails: every allocation it makes is checked and
// the call gives its documented result, writing through no null pointer. The
// executable is linked with -Wl,--wrap=malloc, so that the core's calls of
// malloc come to __wrap_malloc below.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "api/brel_core_internal.hpp"
#include "support/fake_peer.hpp"
#include "support/stdout_capture.hpp"

extern "C" void* __real_malloc(size_t size);

namespace {

// 0: every call succeeds; n > 0: the n-th call from now fails.
std::atomic<int> fail_at{0};

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
  int left = fail_at.load();
  while (left > 0 && !fail_at.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) return nullptr;
  return __real_malloc(size);
}

namespace {

const brel_header kUntouched = {9, 9, 9, 9, 9, 9, 9};

auto fields(const brel_header& h) {
  return std::make_tuple(h.source_port, h.dest_port, h.seq_num, h.ack_num,
                         h.syn, h.ack, h.fin);
}

size_t queued() {
  size_t n = 0;
  app_buffer_entry* e;
  TAILQ_FOREACH(e, &app_buffer_head, entries)++ n;
  return n;
}

// One call made while the n-th allocation from its start fails, and the
// checks of what it did.
struct MallocCase {
  const char* name;
  bool client_core;  // started (and the fake server bound) before the call
  int fail_at;
  std::function<void(FakePeer*)> run;
};

void PrintTo(const MallocCase& c, std::ostream* os) { *os << c.name; }

const brel_pdu kPdu = {{1, 1234, 1, 0, 0, 0, 0}, {const_cast<char*>("abc"), 3}};

const MallocCase kCases[] = {
    {"EncodeGivesNoBuffer", false, 1,
     [](FakePeer*) {
       brel_payload out = get_full_stream(kPdu);
       fail_at = 0;
       EXPECT_EQ(out.data, nullptr);
       EXPECT_EQ(out.size, -1);
     }},
    {"DecodeGivesNoBuffer", false, 1,
     [](FakePeer*) {
       fail_at = 0;  // the encoder makes the input
       Bytes wire = pdu_bytes(1, 1234, 1, 0, 0, 0, 0, "abc");
       fail_at = 1;
       brel_payload out = get_brel_data({reinterpret_cast<char*>(wire.data()),
                                         static_cast<int32_t>(wire.size())});
       fail_at = 0;
       EXPECT_EQ(out.data, nullptr);
       EXPECT_EQ(out.size, -1);
     }},
    // Only a payload beyond the largest message needs memory to be sent.
    {"SendSendsNothing", true, 1,
     [](FakePeer* peer) {
       brel_sock_addr to{"localhost", BREL_LOCALHOST_SIZE, 1234};
       std::string beyond(BREL_MAX_MESSAGE + 1, 'x');
       brel_pdu big = kPdu;
       big.payload = {beyond.data(), static_cast<int32_t>(beyond.size())};
       int result = IP_send(big, to);
       fail_at = 0;
       EXPECT_EQ(result, -1);
       peer->expect_nothing(std::chrono::milliseconds(200));
     }},
    // Every message the engine sends is written without an allocation.
    {"SendOfAMessageNeedsNoMemory", true, 1,
     [](FakePeer* peer) {
       brel_sock_addr to{"localhost", BREL_LOCALHOST_SIZE, 1234};
       int result = IP_send(kPdu, to);
       EXPECT_EQ(fail_at.load(), 1) << "an allocation was made";
       fail_at = 0;
       EXPECT_EQ(result, 3);
       peer->expect(pdu_bytes(kPdu));
     }},
    // The datagram is not read: the next receive gets it. Only a capacity
    // beyond the largest message needs memory to receive.
    {"ReceiveLeavesTheRecordAndTheDatagram", true, 1,
     [](FakePeer* peer) {
       fail_at = 0;
       peer->inject(pdu_bytes(kPdu));
       char area[BREL_MAX_MESSAGE + 8];
       memset(area, '#', sizeof area);
       brel_pdu pdu{kUntouched, {area, sizeof area}};
       int result;
       std::vector<std::string> lines;
       {
         StdoutCapture out;
         fail_at = 1;
         result = IP_recv(&pdu, nullptr, 1000);
         fail_at = 0;
         lines = out.lines();
       }
       EXPECT_EQ(result, -1);
       EXPECT_EQ(lines, std::vector<std::string>{"debug : 169"});
       EXPECT_EQ(fields(pdu.header), fields(kUntouched));
       EXPECT_EQ(pdu.payload.size, static_cast<int32_t>(sizeof area));
       EXPECT_EQ(std::string(area, sizeof area), std::string(sizeof area, '#'));
       EXPECT_EQ(IP_recv(&pdu, nullptr, 1000), 3);
       EXPECT_EQ(std::string(area, 3), "abc");
     }},
    {"ReceiveOfAMessageNeedsNoMemory", true, 1,
     [](FakePeer* peer) {
       fail_at = 0;
       peer->inject(pdu_bytes(kPdu));
       char area[BREL_MAX_MESSAGE];
       brel_pdu pdu{kUntouched, {area, sizeof area}};
       int result;
       int left;
       {
         StdoutCapture out;
         puts("stdout's buffer is there before the receive writes to it");
         fail_at = 1;
         result = IP_recv(&pdu, nullptr, 1000);
         left = fail_at.load();
         fail_at = 0;
       }
       EXPECT_EQ(left, 1) << "an allocation was made";
       EXPECT_EQ(result, 3);
       EXPECT_EQ(std::string(area, 3), "abc");
     }},
    {"QueueEntryDropsTheMessage", false, 1,
     [](FakePeer*) {
       int result = app_buffer_put({const_cast<char*>("abc"), 3});
       fail_at = 0;
       EXPECT_EQ(result, -1);
       EXPECT_EQ(queued(), 0u);
     }},
    // The entry already had is given back (the leak check of the
    // AddressSanitizer tree sees it otherwise).
    {"QueueCopyDropsTheMessage", false, 2,
     [](FakePeer*) {
       int result = app_buffer_put({const_cast<char*>("abc"), 3});
       fail_at = 0;
       EXPECT_EQ(result, -1);
       EXPECT_EQ(queued(), 0u);
     }},
};

class MallocFailure : public ::testing::TestWithParam<MallocCase> {};

TEST_P(MallocFailure, GivesTheDocumentedResult) {
  const MallocCase& c = GetParam();
  std::unique_ptr<FakePeer> peer;
  if (c.client_core) {
    set_loss_rate(0);
    ASSERT_EQ(initialize_components(CLIENT), 1);
    peer =
        std::make_unique<FakePeer>(BREL_SERVER_UDP_PORT, BREL_CLIENT_UDP_PORT);
  }
  fail_at = c.fail_at;
  c.run(peer.get());
  fail_at = 0;
  // Nothing is left broken: the next call of the same kind works.
  EXPECT_EQ(app_buffer_put({const_cast<char*>("xyz"), 3}), 0);
  char out[4] = {};
  EXPECT_EQ(app_buffer_get({out, sizeof out}), 3);
  EXPECT_EQ(std::string(out, 3), "xyz");
  brel_payload wire = get_full_stream(kPdu);
  ASSERT_NE(wire.data, nullptr);
  EXPECT_EQ(wire.size, 18);
  free(wire.data);
}

INSTANTIATE_TEST_SUITE_P(Core, MallocFailure, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
