// Writes the seed corpus of the fuzz targets: one file per PDU kind, built by
// the project's own encoder, with the target's leading selector bytes.
//   make_seeds <dir>   writes <dir>/datagram_intake/* and
//   <dir>/core_reception/*
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fake_peer.hpp"

namespace {

// Serves as both source and destination. No particular value is needed for a match, because
// datagram_intake gives its addressed socket the datagram's own destination port unless NOT_FOUND
// is set.
constexpr uint16_t kPort = 1234;

// The PDU kinds that the protocol exchanges.
const Bytes kSyn = pdu_bytes(kPort, kPort, 0, BREL_NO_NUMBER, 1, 0);
const Bytes kSynAck = pdu_bytes(kPort, kPort, 0, 0, 1, 1);
const Bytes kAck = pdu_bytes(kPort, kPort, BREL_NO_NUMBER, 0, 0, 1);
const Bytes kData0 = pdu_bytes(kPort, kPort, 0, BREL_NO_NUMBER, 0, 0, 0, "abc");
// In order only for a socket that expects 1 (EST1). Against EST0 at level 5 it lies one ahead, so
// it is acknowledged with the number before 0 and not queued.
const Bytes kData1 = pdu_bytes(kPort, kPort, 1, BREL_NO_NUMBER, 0, 0, 0, "abc");
// Still a whole header: with two selector bytes it makes 17 bytes, the least datagram_intake
// accepts.
const Bytes kEmpty = pdu_bytes(kPort, kPort, 0, BREL_NO_NUMBER, 0, 0, 0, "");
// Ten bytes, so less than the 15-byte header. It is cut from kData0, which must therefore stay
// defined above it.
const Bytes kShort(kData0.begin(), kData0.begin() + 10);
// A SYN whose number is no bit: refused in every state.
const Bytes kSynNotABit =
    pdu_bytes(kPort, kPort, 999u << 16, BREL_NO_NUMBER, 1, 0);
// Inside the window ahead of 0, at its far edge, beyond it, and behind 0.
const Bytes kData7 = pdu_bytes(kPort, kPort, 7, BREL_NO_NUMBER, 0, 0, 0, "abc");
const Bytes kData8 = pdu_bytes(kPort, kPort, 8, BREL_NO_NUMBER, 0, 0, 0, "abc");
const Bytes kDataBehind =
    pdu_bytes(kPort, kPort, BREL_NO_NUMBER - 7, BREL_NO_NUMBER, 0, 0, 0, "abc");
// 15 + 1985 = 2000 bytes, the longest datagram core_reception sends before it starts cutting.
const Bytes kLong =
    pdu_bytes(kPort, kPort, 0, BREL_NO_NUMBER, 0, 0, 0, std::string(1985, 'x'));

// datagram_intake selectors: level 1, 2 or 4 in bits 0-1; trace blocks on;
// the window levels 5 and 6.
enum : uint8_t { L1 = 0, L2 = 1, L4 = 2, TRACE = 4, L5 = 8, L6 = 8 | 16 };
// Presets: the addressed socket's state, and the table shape bits.
enum : uint8_t {
  // The low three bits index kPresets in datagram_intake, so these numbers must follow that
  // table's order. EST0 and EST1 are both ESTABLISHED, expecting number 0 and 1.
  IDLE_ = 0,
  ACCEPTING_ = 2,
  SYN_RECEIVED_ = 3,
  EST0 = 4,
  EST1 = 5,
  CLOSED_ = 6,
  NOT_FOUND = 8,
  FULL = 16,
  TWIN = 32
};

// The PDU is held by reference, so it must name one of the constants above, not a temporary.
struct IntakeSeed {
  const char* name;
  uint8_t level;
  uint8_t preset;
  const Bytes& pdu;
};

// Each name becomes a file name and must be unique within its table, or the later seed overwrites
// the earlier. EST0 | FULL | TWIN gives 4 + 16 + 32 = 52 as the second byte.
const IntakeSeed kIntake[] = {
    {"syn_to_accepting", L4 | TRACE, ACCEPTING_, kSyn},
    {"syn_ack_to_accepting", L4 | TRACE, ACCEPTING_, kSynAck},
    {"syn_again_to_syn_received", L4 | TRACE, SYN_RECEIVED_, kSyn},
    {"syn_not_a_bit_to_accepting", L4 | TRACE, ACCEPTING_, kSynNotABit},
    {"syn_not_a_bit_to_established", L2 | TRACE, EST0, kSynNotABit},
    {"ack_to_syn_received", L4 | TRACE, SYN_RECEIVED_, kAck},
    {"ack_to_established", L4 | TRACE, EST0, kAck},
    {"data0_to_established0", L2 | TRACE, EST0, kData0},
    {"data1_to_established1", L2 | TRACE, EST1, kData1},
    {"data0_repeated_to_established1", L2 | TRACE, EST1, kData0},
    {"empty_data_to_established0", L2 | TRACE, EST0, kEmpty},
    {"data0_quiet", L2, EST0, kData0},
    {"data0_to_idle", L2 | TRACE, IDLE_, kData0},
    {"data0_to_closed", L2 | TRACE, CLOSED_, kData0},
    {"data0_port_not_found", L2 | TRACE, EST0 | NOT_FOUND, kData0},
    {"data0_full_table_twin", L2 | TRACE, EST0 | FULL | TWIN, kData0},
    {"data0_full_table_not_found", L2 | TRACE, EST0 | FULL | NOT_FOUND, kData0},
    {"level1_syn_not_found", L1 | TRACE, IDLE_ | NOT_FOUND, kSyn},
    {"short_datagram", L2 | TRACE, EST0, kShort},
    {"gbn_data0_to_established0", L5 | TRACE, EST0, kData0},
    {"gbn_data1_ahead", L5 | TRACE, EST0, kData1},
    {"gbn_data8_beyond", L5 | TRACE, EST0, kData8},
    {"gbn_syn_to_established", L5 | TRACE, EST0, kSyn},
    {"sr_data7_kept", L6 | TRACE, EST0, kData7},
    {"sr_data_behind", L6 | TRACE, EST0, kDataBehind},
    {"sr_data0_to_established1", L6, EST1, kData0},
};

struct ReceptionSeed {
  const char* name;
  uint16_t capacity;
  bool foreign;
  const Bytes& datagram;
};

// Leaves a file of just the three selector bytes, the shortest input core_reception takes; the
// empty datagram must yield -1.
const Bytes kNothing;

// Capacities stay at or below 2048, since the target reduces them modulo 2049. The 3-byte payload
// of kData0 fits 64 but is refused at 0 and 2.
const ReceptionSeed kReception[] = {
    {"syn", 64, false, kSyn},
    {"syn_ack", 64, false, kSynAck},
    {"ack", 64, false, kAck},
    {"data0", 64, false, kData0},
    {"data1", 64, false, kData1},
    {"empty_data", 64, false, kEmpty},
    {"data0_capacity_0", 0, false, kData0},
    {"data0_capacity_2", 2, false, kData0},
    {"long_capacity_1485", 1485, false, kLong},
    {"short_datagram", 64, false, kShort},
    {"zero_bytes", 64, false, kNothing},
    {"data0_foreign", 64, true, kData0},
};

bool write_file(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write, and an error while
  // flushing also counts as failure.
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    printf("usage: make_seeds <dir>\n");
    return 2;
  }
  const std::string root = argv[1];
  // The results are ignored because the directories may already exist. The root is not created; if
  // it is missing, the writes below fail and are reported.
  mkdir((root + "/datagram_intake").c_str(), 0755);
  mkdir((root + "/core_reception").c_str(), 0755);
  bool ok = true;
  for (const IntakeSeed& s : kIntake) {
    Bytes file = {s.level, s.preset};
    file.insert(file.end(), s.pdu.begin(), s.pdu.end());
    // With &= the call runs even after an earlier failure, so the remaining seeds are still
    // written.
    ok &= write_file(root + "/datagram_intake/" + s.name, file);
  }
  for (const ReceptionSeed& s : kReception) {
    // Low byte first, as the target reads it: 1485 becomes 205 and 5, since 5 * 256 + 205 = 1485.
    // The 7 sets all three bits that select the foreign port.
    Bytes file = {static_cast<uint8_t>(s.capacity & 0xFF),
                  static_cast<uint8_t>(s.capacity >> 8),
                  static_cast<uint8_t>(s.foreign ? 7 : 0)};
    file.insert(file.end(), s.datagram.begin(), s.datagram.end());
    ok &= write_file(root + "/core_reception/" + s.name, file);
  }
  if (!ok) {
    printf("make_seeds: cannot write under %s\n", root.c_str());
    return 1;
  }
  return 0;
}
