// Expected trace output, as lines in the form StdoutCapture::lines() gives:
// the PDU, socket and address blocks the printers write, and small tools to
// put expected lines together and to pick lines out of a capture. Header
// only. The blocks are built the same whatever the debug level; a test that
// runs at debug 0 leaves out what the printers then leave out.
#pragma once

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "brel.hpp"
#include "messages/messages.hpp"
#include "support/stdout_capture.hpp"

using Lines = std::vector<std::string>;

// A message of the engine's table (src/messages/messages.def) as the line
// it writes with these values, without its line end: a test that names a
// line by the table's name follows a change of its text.
template <typename... Args>
std::string message_line(Msg id, Args... values) {
  std::string text = message(id).text;
  if constexpr (sizeof...(Args) > 0) {
    char buffer[512];
    snprintf(buffer, sizeof buffer, message(id).text, values...);
    text = buffer;
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A block's title as the block's second line shows it.
inline std::string title_line(Text id) {
  const std::string t = text(id);
  return t.substr(0, t.find('\n'));
}

// The states as the socket block names them, in the order of protocol_state.
inline const char* const kStateNames[] = {
    "IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
    "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};

// Opens a PDU block.
inline const std::string kPduRule(42, '-');
// Closes every block, and opens socket and address blocks.
inline const std::string kRule(34, '-');

// The lines a title makes: the printers write it with a line end after it,
// so a title that ends in a line end of its own adds an empty line.
inline Lines title_lines(const std::string& title) {
  return split_lines(title + "\n");
}

inline Lines pdu_block(const std::string& title, const brel_header& h,
                       const std::string& payload) {
  Lines out = {kPduRule};
  for (const std::string& l : title_lines(title)) out.push_back(l);
  Lines fields = {
      "ACK Flag: " + std::to_string(h.ack),
      "FIN Flag: " + std::to_string(h.fin),
      "SYN Flag: " + std::to_string(h.syn),
      "Source Port: " + std::to_string(h.source_port),
      "Destination Port: " + std::to_string(h.dest_port),
      "Sequence Number: " + std::to_string(h.seq_num),
      "Acknowledgment Number: " + std::to_string(h.ack_num),
      "Payload Size: " + std::to_string(payload.size()),
      payload.empty() ? "Payload Data is NULL" : "Payload Data: " + payload,
      kRule};
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

// The visible fields of a socket table entry, in the order of its block.
struct ShownSocket {
  int fd;
  std::string state;
  std::string ip;
  int port;
  std::string remote_ip;
  int remote_port;
  int seq_loc;
  int seq_dist;
};

inline Lines socket_block(const std::string& title, const ShownSocket& s) {
  Lines out = {kRule};
  for (const std::string& l : title_lines(title)) out.push_back(l);
  Lines fields = {"Socket File Descriptor: " + std::to_string(s.fd),
                  "Socket Protocol State: " + s.state,
                  "Socket Address IP: " + s.ip,
                  "Socket Address Port: " + std::to_string(s.port),
                  "Remote Address IP: " + s.remote_ip,
                  "Remote Address Port: " + std::to_string(s.remote_port),
                  "Local Sequence Number: " + std::to_string(s.seq_loc),
                  "Remote Sequence Number: " + std::to_string(s.seq_dist),
                  kRule};
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

// A null ip_addr shows as an empty text.
inline Lines addr_block(const std::string& title, const brel_sock_addr& a) {
  Lines out = {kRule};
  for (const std::string& l : title_lines(title)) out.push_back(l);
  out.push_back(std::string("IP Address: ") + (a.ip_addr ? a.ip_addr : ""));
  out.push_back("Port: " + std::to_string(a.port));
  out.push_back(kRule);
  return out;
}

inline Lines join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The lines of lines that are in keep, in their order.
inline Lines only(const Lines& lines, const std::set<std::string>& keep) {
  Lines out;
  for (const std::string& l : lines) {
    if (keep.count(l) != 0) out.push_back(l);
  }
  return out;
}

// True when want appears in got in order, other lines allowed in between
// (lines of other threads).
inline bool has_subsequence(const Lines& got, const Lines& want) {
  auto at = got.begin();
  for (const std::string& line : want) {
    at = std::find(at, got.end(), line);
    if (at == got.end()) return false;
    ++at;
  }
  return true;
}
