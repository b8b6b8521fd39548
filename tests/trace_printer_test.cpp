// The trace printers of PDUs, socket-table entries and addresses, and the
// core's one-line header printer.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "api/brel_core.hpp"
#include "brel_internal.hpp"
#include "support/expected_trace.hpp"
#include "support/stdout_capture.hpp"

namespace {

// A PDU block opens with this rule of 42 dashes but closes with the 34-dash one below, which
// serves entry and address blocks at both ends.
const std::string kPduRule = std::string(42, '-') + "\n";
const std::string kBlockRule = std::string(34, '-') + "\n";

// What one call writes to standard output.
std::string output_of(const std::function<void()>& print) {
  // The result is read while the capture is still active; leaving the function then restores
  // standard output, so a failure message of the calling test is not captured.
  StdoutCapture capture;
  print();
  return capture.text();
}

// Size and data are set independently, so a case can build a pair that disagrees, such as a null
// pointer with size 4.
brel_pdu make_pdu(brel_header h, char* data, int32_t size) {
  brel_pdu p{};
  p.header = h;
  p.payload.data = data;
  p.payload.size = size;
  return p;
}

char kAbc[] = "abcdef";
// Five bytes with no NUL at the end: a case passing size 5 gives the printer only the inner NUL at
// index 2 and the size as limits.
char kWithNul[] = {'a', 'b', '\0', 'c', 'd'};
char kLine[] = "hi\n";

// with_debug is the exact text expected when debug is 1, without_debug when it is 0. The print
// functions must not set debug themselves, since the test sets it just before the call.
struct PrinterCase {
  const char* name;
  std::function<void()> print;
  std::string with_debug;
  std::string without_debug;
};

const std::string kNothing;

const PrinterCase kCases[] = {
    {"PduPlain",
     [] {
       // Size 3 cuts the six letters of kAbc to "abc", so the size bounds the text even where no
       // NUL follows. The largest acknowledgment number must come out unsigned, unlike in
       // print_header.
       display_brel_pdu(make_pdu({1, 1234, 0, 4294967295U, 0, 0, 0}, kAbc, 3),
                        "pdu reçu");
     },
     kPduRule +
         "pdu reçu\nACK Flag: 0\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 1\n"
         "Destination Port: 1234\nSequence Number: 0\n"
         "Acknowledgment Number: 4294967295\nPayload Size: 3\n"
         "Payload Data: abc\n" +
         kBlockRule,
     kNothing},
    {"PduFlagsInAckFinSynOrderAsUnsigned",
     [] {
       // The header takes its flags as SYN, ACK, FIN, but the block prints ACK, FIN, SYN. The
       // distinct values 255, 1 and 2 make a swapped pair visible, and 0xFF must print as 255, not
       // -1.
       display_brel_pdu(
           make_pdu({65535, 0, 4294967295U, 7, 0xFF, 1, 2}, nullptr, 0), "t");
     },
     kPduRule +
         "t\nACK Flag: 1\nFIN Flag: 2\nSYN Flag: 255\nSource Port: 65535\n"
         "Destination Port: 0\nSequence Number: 4294967295\n"
         "Acknowledgment Number: 7\nPayload Size: 0\nPayload Data is NULL\n" +
         kBlockRule,
     kNothing},
    {"PduSizeZeroIgnoresData",
     [] {
       // The size alone selects the "is NULL" line: data is present here and still not shown,
       // while the null pointer with size 4 further down gets the ordinary label with nothing
       // after it.
       display_brel_pdu(make_pdu({0, 0, 0, 0, 0, 1, 0}, kAbc, 0), "t");
     },
     kPduRule +
         "t\nACK Flag: 1\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 0\n"
         "Destination Port: 0\nSequence Number: 0\n"
         "Acknowledgment Number: 0\nPayload Size: 0\nPayload Data is NULL\n" +
         kBlockRule,
     kNothing},
    {"PduPayloadStopsAtNul",
     [] { display_brel_pdu(make_pdu({}, kWithNul, 5), "t"); },
     kPduRule +
         "t\nACK Flag: 0\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 0\n"
         "Destination Port: 0\nSequence Number: 0\n"
         "Acknowledgment Number: 0\nPayload Size: 5\nPayload Data: ab\n" +
         kBlockRule,
     kNothing},
    {"PduPayloadEndingInLineEnd",
     [] { display_brel_pdu(make_pdu({}, kLine, 3), "t"); },
     kPduRule +
         "t\nACK Flag: 0\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 0\n"
         "Destination Port: 0\nSequence Number: 0\n"
         "Acknowledgment Number: 0\nPayload Size: 3\nPayload Data: hi\n\n" +
         kBlockRule,
     kNothing},
    {"PduEmptyTitle", [] { display_brel_pdu(make_pdu({}, nullptr, 0), ""); },
     kPduRule +
         "\nACK Flag: 0\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 0\n"
         "Destination Port: 0\nSequence Number: 0\n"
         "Acknowledgment Number: 0\nPayload Size: 0\nPayload Data is NULL\n" +
         kBlockRule,
     kNothing},
    {"PduTitleEndingInLineEnd",
     [] {
       // The title's own line end is kept and the printer adds another, hence the blank line
       // before the fields.
       display_brel_pdu(make_pdu({}, nullptr, 0),
                        "Construction du Pdu SYN ACK : \n");
     },
     kPduRule +
         "Construction du Pdu SYN ACK : \n\nACK Flag: 0\nFIN Flag: 0\n"
         "SYN Flag: 0\nSource Port: 0\nDestination Port: 0\n"
         "Sequence Number: 0\nAcknowledgment Number: 0\nPayload Size: 0\n"
         "Payload Data is NULL\n" +
         kBlockRule,
     kNothing},
    {"PduTitleIsNotAFormat",
     [] { display_brel_pdu(make_pdu({}, nullptr, 0), "%s %d %n"); },
     kPduRule +
         "%s %d %n\nACK Flag: 0\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 0\n"
         "Destination Port: 0\nSequence Number: 0\n"
         "Acknowledgment Number: 0\nPayload Size: 0\nPayload Data is NULL\n" +
         kBlockRule,
     kNothing},
    // Records no sound input builds: the data is never read, the value after
    // the label stays empty.
    {"PduNegativeSizeReadsNoData",
     [] { display_brel_pdu(make_pdu({}, kAbc, -3), "t"); },
     kPduRule +
         "t\nACK Flag: 0\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 0\n"
         "Destination Port: 0\nSequence Number: 0\n"
         "Acknowledgment Number: 0\nPayload Size: -3\nPayload Data: \n" +
         kBlockRule,
     kNothing},
    {"PduNullDataWithSize",
     [] { display_brel_pdu(make_pdu({}, nullptr, 4), "t"); },
     kPduRule +
         "t\nACK Flag: 0\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 0\n"
         "Destination Port: 0\nSequence Number: 0\n"
         "Acknowledgment Number: 0\nPayload Size: 4\nPayload Data: \n" +
         kBlockRule,
     kNothing},

    {"SocketFreshEntry",
     [] { display_enhanced_socket(enhanced_socket{}, "état du socket"); },
     kBlockRule +
         "état du socket\nSocket File Descriptor: 0\n"
         "Socket Protocol State: IDLE\nSocket Address IP: \n"
         "Socket Address Port: 0\nRemote Address IP: \n"
         "Remote Address Port: 0\nLocal Sequence Number: 0\n"
         "Remote Sequence Number: 0\n" +
         kBlockRule,
     kNothing},
    {"SocketConnectedWithSignedSequenceBits",
     [] {
       enhanced_socket e{};
       e.socket = {7, ESTABLISHED, {"localhost", BREL_LOCALHOST_SIZE, 1234}};
       e.dist_addr = {"127.0.0.1", 10, 65535};
       // Sequence bits print as signed 8-bit values, so 0xFF gives -1 here, whereas the same byte
       // in a PDU flag gives 255.
       e.NoSeqLoc = static_cast<int8_t>(0xFF);
       e.NoSeqDist = 1;
       // The loss window is never shown.
       e.buffer.table[0] = 9;
       display_enhanced_socket(e, "");
     },
     kBlockRule +
         "\nSocket File Descriptor: 7\n"
         "Socket Protocol State: ESTABLISHED\nSocket Address IP: localhost\n"
         "Socket Address Port: 1234\nRemote Address IP: 127.0.0.1\n"
         "Remote Address Port: 65535\nLocal Sequence Number: -1\n"
         "Remote Sequence Number: 1\n" +
         kBlockRule,
     kNothing},
    {"SocketClosedTextsCutToTheirSizes",
     [] {
       enhanced_socket e{};
       // The size cuts the text before its NUL: five characters of "localhost" leave "local". The
       // next address is the opposite case, where a NUL at index 2 ends the text before its size
       // of 5 does.
       e.socket = {-1, CLOSED, {"localhost", 5, 1}};
       e.dist_addr = {"ab\0cd", 5, 2};
       e.NoSeqDist = static_cast<int8_t>(0x80);
       display_enhanced_socket(e, "l'état du socket\n");
     },
     kBlockRule +
         "l'état du socket\n\nSocket File Descriptor: -1\n"
         "Socket Protocol State: CLOSED\nSocket Address IP: local\n"
         "Socket Address Port: 1\nRemote Address IP: ab\n"
         "Remote Address Port: 2\nLocal Sequence Number: 0\n"
         "Remote Sequence Number: -128\n" +
         kBlockRule,
     kNothing},
    {"SocketNegativeSizeAndNullText",
     [] {
       enhanced_socket e{};
       // A negative size and, on the next line, a null text with a positive size must both leave
       // the value empty after its label, with the ports still printed.
       e.socket = {3, WAITING, {"localhost", -1, 0}};
       e.dist_addr = {nullptr, 10, 0};
       display_enhanced_socket(e, "t");
     },
     kBlockRule +
         "t\nSocket File Descriptor: 3\n"
         "Socket Protocol State: WAITING\nSocket Address IP: \n"
         "Socket Address Port: 0\nRemote Address IP: \n"
         "Remote Address Port: 0\nLocal Sequence Number: 0\n"
         "Remote Sequence Number: 0\n" +
         kBlockRule,
     kNothing},

    {"AddressPlain",
     [] {
       // With debug off an address call still writes one 34-dash rule, unlike the PDU and entry
       // printers, so these cases expect kBlockRule there instead of kNothing.
       display_brel_sock_addr({"localhost", BREL_LOCALHOST_SIZE, 1234},
                              "envoi du pdu ACK vers l'adresse :");
     },
     kBlockRule +
         "envoi du pdu ACK vers l'adresse :\nIP Address: localhost\n"
         "Port: 1234\n" +
         kBlockRule,
     kBlockRule},
    {"AddressEmptyTitleAndEmptyText", [] { display_brel_sock_addr({}, ""); },
     kBlockRule + "\nIP Address: \nPort: 0\n" + kBlockRule, kBlockRule},
    {"AddressTextCutAtSizeAndAtNul",
     [] {
       // The literal holds ten characters before its closing NUL, so size 10 covers them all and
       // only the inner NUL at index 3 cuts the text to "loc".
       display_brel_sock_addr({"loc\0alhost", 10, 65535}, "a\n");
     },
     kBlockRule + "a\n\nIP Address: loc\nPort: 65535\n" + kBlockRule,
     kBlockRule},
    {"AddressShortSize",
     [] {
       display_brel_sock_addr({"localhost", 3, 9}, "t");
     },
     kBlockRule + "t\nIP Address: loc\nPort: 9\n" + kBlockRule, kBlockRule},
    {"AddressNegativeSizeAndNullText",
     [] {
       // Two calls in one case: with debug on each writes a full block, with debug off each writes
       // one rule, so two rules are expected.
       display_brel_sock_addr({"localhost", -10, 1}, "t");
       display_brel_sock_addr({nullptr, 10, 2}, "u");
     },
     kBlockRule + "t\nIP Address: \nPort: 1\n" + kBlockRule + kBlockRule +
         "u\nIP Address: \nPort: 2\n" + kBlockRule,
     kBlockRule + kBlockRule},
};

// Test names and failure messages show the case's name only.
void PrintTo(const PrinterCase& c, std::ostream* os) { *os << c.name; }

// The parameter pairs a case with the value debug takes, so each case runs once with 1 and once
// with 0.
class Printer : public testing::TestWithParam<std::tuple<PrinterCase, int>> {};

TEST_P(Printer, WritesExactBlock) {
  const auto& [c, debug_value] = GetParam();
  // debug is a global that keeps its value from one test to the next, so it is set here before
  // every print and the tests do not depend on their order.
  debug = static_cast<int8_t>(debug_value);
  EXPECT_EQ(output_of(c.print), debug_value ? c.with_debug : c.without_debug);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Printer,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(1, 0)),
                         [](const auto& info) {
                           // Gives names such as PduPlain_debug1. GoogleTest needs unique names
                           // within a suite, and without the suffix the two runs of a case would
                           // share one.
                           return std::string(std::get<0>(info.param).name) +
                                  "_debug" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(Printer, NamesEveryState) {
  debug = 1;
  // The numeric state is also the index into kStateNames, so that table must keep the order of the
  // enum. A state added to the enum needs this bound raised to be covered.
  for (int s = 0; s < 8; ++s) {
    enhanced_socket e{};
    e.socket.state = static_cast<protocol_state>(s);
    std::vector<std::string> lines =
        split_lines(output_of([&] { display_enhanced_socket(e, "t"); }));
    // Opening rule, title, eight fields and closing rule make 11 lines, with the state at index 3
    // after the rule, the title and the descriptor. The check is fatal because indexing a shorter
    // vector would read past its end.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[3],
              std::string("Socket Protocol State: ") + kStateNames[s]);
  }
}

struct HeaderCase {
  const char* name;
  brel_header header;
  std::string expected;
};

// Sequence and acknowledgment numbers print as signed 32-bit values: 4294967295 becomes -1 and
// 2147483648 becomes -2147483648, while 2147483647 stays as it is. Ports stay unsigned, as 65535
// shows. The first case sets all three flags to 1, and none of them appears in the text.
const HeaderCase kHeaderCases[] = {
    {"Plain", {1, 1234, 0, 1, 1, 1, 1}, "\nSP: 1, DP: 1234, SEQ: 0, ACK: 1"},
    {"AllBitsSetPrintsMinusOne",
     {65535, 0, 4294967295U, 4294967295U, 0, 0, 0},
     "\nSP: 65535, DP: 0, SEQ: -1, ACK: -1"},
    {"HighBitPrintsNegative",
     {0, 1, 2147483648U, 2147483647U, 0, 0, 0},
     "\nSP: 0, DP: 1, SEQ: -2147483648, ACK: 2147483647"},
};

// Test names and failure messages show the case's name only.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderPrinter : public testing::TestWithParam<HeaderCase> {};

// Signed values, a leading line break and none at the end; debug has no say.
TEST_P(HeaderPrinter, PrintsSignedFields) {
  const HeaderCase& c = GetParam();
  // A payload that must leave no mark in the output: the expected texts hold header fields only.
  char data[] = "payload";
  // Both debug values run inside one test against the same text, so the names below need no debug
  // suffix.
  for (int d : {1, 0}) {
    debug = static_cast<int8_t>(d);
    EXPECT_EQ(output_of([&] { print_header(make_pdu(c.header, data, 7)); }),
              c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderPrinter,
                         testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
