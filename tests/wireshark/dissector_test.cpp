// The BREL dissector, run by the real tshark over a capture of PDUs made by
// the project's own encoder: every header field, the payload as bytes and as
// text, the Info column, and the malformed flag of a datagram shorter than a
// header.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/brel_core.hpp"
#include "support/fake_peer.hpp"

namespace {

enum Direction { TO_SERVER, TO_CLIENT };

struct Case {
  const char* name;
  Direction direction;
  Bytes datagram;
  // Expected tshark fields, as printed by -T fields; "" when absent.
  const char* srcport;
  const char* dstport;
  const char* seq;
  const char* ack_num;
  const char* syn;
  const char* ack;
  const char* fin;
  const char* len;
  const char* payload;
  const char* text;
  const char* info;
  bool malformed;
};

Bytes truncated(Bytes datagram, size_t size) {
  datagram.resize(size);
  return datagram;
}

std::string with_nul(const char* text) { return std::string(text) + '\0'; }

// The PDUs of a session at the handshake level, then the odd ones: a payload
// with bytes after its NUL, an empty one (15 bytes, the shortest datagram
// that decodes), fin set, fields whose byte order shows, and datagrams too
// short for a header, down from one byte short of it.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"Syn", TO_SERVER, pdu_bytes(1234, 1234, 0, BREL_NO_NUMBER, 1, 0), "1234",
       "1234", "0", "4294967295", "1", "0", "0", "0", "", "", "SYN", false},
      {"SynAck", TO_CLIENT, pdu_bytes(1234, 1234, 0, 0, 1, 1), "1234", "1234",
       "0", "0", "1", "1", "0", "0", "", "", "SYN-ACK", false},
      {"HandshakeAck", TO_SERVER,
       pdu_bytes(1234, 1234, BREL_NO_NUMBER, 0, 0, 1), "1234", "1234",
       "4294967295", "0", "0", "1", "0", "0", "", "", "ACK 0", false},
      {"FirstData", TO_SERVER,
       pdu_bytes(1234, 1234, 0, BREL_NO_NUMBER, 0, 0, 0, with_nul("abc\n")),
       "1234", "1234", "0", "4294967295", "0", "0", "0", "5", "6162630a00",
       "abc\\n", "DATA seq 0, len 5", false},
      {"FirstAck", TO_CLIENT, pdu_bytes(1234, 1234, BREL_NO_NUMBER, 0, 0, 1),
       "1234", "1234", "4294967295", "0", "0", "1", "0", "0", "", "", "ACK 0",
       false},
      {"SecondData", TO_SERVER,
       pdu_bytes(1234, 1234, 1, BREL_NO_NUMBER, 0, 0, 0, with_nul("salut\n")),
       "1234", "1234", "1", "4294967295", "0", "0", "0", "7", "73616c75740a00",
       "salut\\n", "DATA seq 1, len 7", false},
      {"SecondAck", TO_CLIENT, pdu_bytes(1234, 1234, BREL_NO_NUMBER, 1, 0, 1),
       "1234", "1234", "4294967295", "1", "0", "1", "0", "0", "", "", "ACK 1",
       false},
      {"TextStopsAtNul", TO_SERVER,
       pdu_bytes(1, 1234, 1, 0, 0, 0, 0, std::string("ab\0cd", 5)), "1", "1234",
       "1", "0", "0", "0", "0", "5", "6162006364", "ab", "DATA seq 1, len 5",
       false},
      {"EmptyPayload", TO_SERVER,
       pdu_bytes(1234, 1234, 0, BREL_NO_NUMBER, 0, 0), "1234", "1234", "0",
       "4294967295", "0", "0", "0", "0", "", "", "DATA seq 0, len 0", false},
      {"FinFlag", TO_CLIENT, pdu_bytes(1234, 1234, BREL_NO_NUMBER, 1, 0, 1, 1),
       "1234", "1234", "4294967295", "1", "0", "1", "1", "0", "", "",
       "ACK 1, FIN", false},
      {"ByteOrder", TO_SERVER,
       pdu_bytes(0x0102, 0xBEEF, 0x01020304, 0xA0B0C0D0, 0, 0, 0, "Z"), "258",
       "48879", "16909060", "2695938256", "0", "0", "0", "1", "5a", "Z",
       "DATA seq 16909060, len 1", false},
      // Levels 5 and 6 count messages in all 32 bits: above 2^31 too.
      {"WindowLevelData", TO_SERVER,
       pdu_bytes(0, 1234, 3000000000U, BREL_NO_NUMBER, 0, 0, 0, with_nul("w")),
       "0", "1234", "3000000000", "4294967295", "0", "0", "0", "2", "7700", "w",
       "DATA seq 3000000000, len 2", false},
      {"WindowLevelAck", TO_CLIENT,
       pdu_bytes(1234, 0, BREL_NO_NUMBER, 2999999999U, 0, 1), "1234", "0",
       "4294967295", "2999999999", "0", "1", "0", "0", "", "", "ACK 2999999999",
       false},
      {"ShortDatagram", TO_SERVER,
       truncated(pdu_bytes(1234, 1234, 0, BREL_NO_NUMBER, 0, 0, 0, "abc"), 10),
       "", "", "", "", "", "", "", "", "", "",
       "Malformed: 10 bytes, header needs 15", true},
      {"OneByteShort", TO_SERVER,
       truncated(pdu_bytes(1234, 1234, 0, 0, 0, 1), 14), "", "", "", "", "", "",
       "", "", "", "", "Malformed: 14 bytes, header needs 15", true},
  };
  return table;
}

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

void put32le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One raw IPv4/UDP packet on 127.0.0.1 between the two fixed ports.
std::string ip_udp_packet(Direction direction, const Bytes& datagram) {
  uint16_t from =
      direction == TO_SERVER ? BREL_CLIENT_UDP_PORT : BREL_SERVER_UDP_PORT;
  uint16_t to =
      direction == TO_SERVER ? BREL_SERVER_UDP_PORT : BREL_CLIENT_UDP_PORT;
  std::string ip;
  ip += '\x45';
  ip += '\0';
  put16(ip, static_cast<uint16_t>(20 + 8 + datagram.size()));
  put16(ip, 0);       // identification
  put16(ip, 0x4000);  // don't fragment
  ip += '\x40';       // TTL 64
  ip += '\x11';       // UDP
  put16(ip, 0);       // checksum, filled in below
  for (int i = 0; i < 2; ++i) ip += std::string("\x7f\x00\x00\x01", 4);
  uint32_t sum = 0;
  for (size_t i = 0; i < ip.size(); i += 2) {
    sum += (static_cast<uint8_t>(ip[i]) << 8) | static_cast<uint8_t>(ip[i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  uint16_t checksum = static_cast<uint16_t>(~sum);
  ip[10] = static_cast<char>(checksum >> 8);
  ip[11] = static_cast<char>(checksum & 0xFF);
  put16(ip, from);
  put16(ip, to);
  put16(ip, static_cast<uint16_t>(8 + datagram.size()));
  put16(ip, 0);  // no UDP checksum
  ip.append(datagram.begin(), datagram.end());
  return ip;
}

// A classic pcap file of raw IPv4 packets, one second apart.
void write_pcap(const std::string& path, const std::vector<Case>& table) {
  std::string out;
  put32le(out, 0xA1B2C3D4);
  put32le(out, 2 | (4u << 16));  // version 2.4
  put32le(out, 0);               // time zone
  put32le(out, 0);               // accuracy
  put32le(out, 65535);           // snapshot length
  put32le(out, 101);             // LINKTYPE_RAW
  uint32_t second = 1;
  for (const Case& c : table) {
    std::string packet = ip_udp_packet(c.direction, c.datagram);
    put32le(out, second++);
    put32le(out, 0);
    put32le(out, static_cast<uint32_t>(packet.size()));
    put32le(out, static_cast<uint32_t>(packet.size()));
    out += packet;
  }
  std::ofstream(path, std::ios::binary) << out;
}

const char* const FIELDS[] = {
    "udp.srcport",  "udp.dstport", "brel.srcport", "brel.dstport", "brel.seq",
    "brel.ack_num", "brel.syn",    "brel.ack",     "brel.fin",     "brel.len",
    "brel.payload", "brel.text",   "_ws.col.Info", "brel.short"};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) out.push_back(field);
  if (!line.empty() && line.back() == '\t') out.emplace_back();
  return out;
}

class DissectorTest : public testing::TestWithParam<size_t> {
 protected:
  // tshark runs once for the whole table; each case reads its own row.
  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/brel-dissector-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    std::string capture = dir_ + "/pdus.pcap";
    write_pcap(capture, cases());
    // A fresh home and configuration directory: no personal profile, plugin
    // or "Decode As" entry of whoever runs the test takes part. Warnings (a
    // run as root prints one) go to stderr, which is not read.
    std::string command = "HOME='" + dir_ + "' WIRESHARK_CONFIG_DIR='" + dir_ +
                          "' '" BREL_TSHARK
                          "' -n -X lua_script:'" BREL_DISSECTOR "' -r '" +
                          capture +
                          "' -T fields -E separator=/t -E occurrence=a"
                          " -E aggregator=,";
    for (const char* field : FIELDS) command += std::string(" -e ") + field;
    command += " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
      output.append(buffer, n);
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << command << "\n"
        << output;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) rows_.push_back(split_tabs(line));
  }

  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static std::string dir_;
  static std::vector<std::vector<std::string>> rows_;
};

std::string DissectorTest::dir_;
std::vector<std::vector<std::string>> DissectorTest::rows_;

TEST_P(DissectorTest, DecodesEveryField) {
  const Case& c = cases()[GetParam()];
  ASSERT_EQ(rows_.size(), cases().size()) << "one line per frame";
  const std::vector<std::string>& row = rows_[GetParam()];
  ASSERT_EQ(row.size(), std::size(FIELDS)) << describe(c.datagram);
  std::string from = c.direction == TO_SERVER ? "13488" : "13487";
  std::string to = c.direction == TO_SERVER ? "13487" : "13488";
  const std::string expected[] = {from,      to,
                                  c.srcport, c.dstport,
                                  c.seq,     c.ack_num,
                                  c.syn,     c.ack,
                                  c.fin,     c.len,
                                  c.payload, c.text,
                                  c.info,    c.malformed ? "1" : ""};
  for (size_t i = 0; i < std::size(FIELDS); ++i) {
    EXPECT_EQ(row[i], expected[i])
        << FIELDS[i] << " of " << describe(c.datagram);
  }
}

INSTANTIATE_TEST_SUITE_P(Pdus, DissectorTest,
                         testing::Range<size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return std::string(cases()[info.param].name);
                         });

}  // namespace
