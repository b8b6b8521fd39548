// The PDU codec and the datagram exchange of the link core.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/brel_core.hpp"
#include "support/fake_peer.hpp"

namespace {

// source 1, dest 1234, seq 1, ack 0, no flags, payload "abc".
const Bytes kExample = {0x01, 0x00, 0xD2, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63};

TEST(WireFormat, EncodesTheExampleExactly) {
  EXPECT_EQ(pdu_bytes(1, 1234, 1, 0, 0, 0, 0, "abc"), kExample);
}

TEST(WireFormat, DecodesTheExample) {
  Bytes copy = kExample;
  ip_payload datagram{reinterpret_cast<char*>(copy.data()),
                      static_cast<int32_t>(copy.size())};
  brel_header h = get_brel_header(datagram);
  EXPECT_EQ(h.source_port, 1);
  EXPECT_EQ(h.dest_port, 1234);
  EXPECT_EQ(h.seq_num, 1u);
  EXPECT_EQ(h.ack_num, 0u);
  EXPECT_EQ(h.syn, 0);
  EXPECT_EQ(h.ack, 0);
  EXPECT_EQ(h.fin, 0);
  brel_payload data = get_brel_data(datagram);
  EXPECT_EQ(std::string(data.data, data.size), "abc");
  free(data.data);
}

}  // namespace
