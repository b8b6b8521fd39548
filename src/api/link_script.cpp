// The link script's grammar (see link_script.hpp): a tokenizer and a
// recursive reader that names the position and what it expected wherever a
// script goes wrong. Read by the link at its start (BREL_LINK, link_script)
// and by the control channel's reader thread; it keeps no state.
#include "api/link_script.hpp"

#include <cctype>
#include <cstdio>

namespace {

constexpr uint64_t MAX_COUNT = 4294967295ULL;

struct Token {
  enum Type { END, WORD, NUMBER, PUNCT } type;
  std::string text;
  size_t pos;       // from 1
  size_t blank_at;  // the first blank right before it (from 1), 0 for none
};

// Words are letters, numbers digits, anything else one character; blanks
// only separate.
std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  size_t i = 0;
  size_t blank_at = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t') {
      if (blank_at == 0) blank_at = i + 1;
      ++i;
      continue;
    }
    size_t start = i;
    Token::Type type = Token::PUNCT;
    if (isalpha(c)) {
      type = Token::WORD;
      while (i < s.size() && isalpha(static_cast<unsigned char>(s[i]))) ++i;
    } else if (isdigit(c)) {
      type = Token::NUMBER;
      while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
    } else {
      ++i;
    }
    out.push_back({type, s.substr(start, i - start), start + 1, blank_at});
    blank_at = 0;
  }
  out.push_back({Token::END, "", s.size() + 1, blank_at});
  return out;
}

// A token as the error shows it: bytes outside printable ASCII as \xNN, so
// that the environment cannot put control sequences on the terminal.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(const std::string& text)
      : text_(text), tokens_(tokenize(text)) {}

  bool parse(LinkScript* script, std::string* error) {
    error_ = error;
    for (;;) {
      if (!peek_is(";") && peek().type != Token::END && !rule(script)) {
        return false;
      }
      if (peek().type == Token::END) return true;
      if (!peek_is(";")) return fail("';' or the end of the script");
      next();
    }
  }

 private:
  const Token& peek() const { return tokens_[at_]; }
  const Token& next() { return tokens_[at_++]; }
  bool peek_is(const char* punct) const {
    return peek().type == Token::PUNCT && peek().text == punct;
  }

  bool fail(const std::string& expected) {
    return fail_at(peek().pos, expected, peek().text);
  }
  bool fail_at(size_t pos, const std::string& expected,
               const std::string& found) {
    *error_ = "at " + std::to_string(pos) + ": expected " + expected +
              ", found '" + shown(found) + "'";
    return false;
  }

  // KIND#N is one word: a blank before a token that would continue it is
  // refused where it stands, so that "data#1 -3" is not read as "data#1-3".
  bool blank_inside() {
    return fail_at(peek().blank_at, "no blank inside KIND#N",
                   text_.substr(peek().blank_at - 1, 1));
  }

  // loss and seed set the generator once: a second one is refused rather
  // than one of the two silently kept.
  bool first(size_t* at, const char* name) {
    if (*at == 0) {
      *at = peek().pos;
      return true;
    }
    return fail(std::string("no second ") + name + " rule (one at " +
                std::to_string(*at) + ")");
  }

  // A whole number in [lo, hi], or an error naming what was expected.
  bool number(uint64_t lo, uint64_t hi, const std::string& expected,
              uint64_t* value) {
    const Token& t = peek();
    if (t.type != Token::NUMBER || t.text.size() > 19) return fail(expected);
    uint64_t v = std::stoull(t.text);
    if (v < lo || v > hi) return fail(expected);
    *value = v;
    next();
    return true;
  }

  bool rule(LinkScript* script) {
    const Token& word = peek();
    const std::string w = word.type == Token::WORD ? word.text : "";
    uint64_t v = 0;
    if (w == "loss") {
      if (!first(&loss_at_, "loss")) return false;
      next();
      if (!number(0, 100, "a loss rate (0-100)", &v)) return false;
      script->has_loss = true;
      script->loss = static_cast<unsigned short>(v);
      return true;
    }
    if (w == "seed") {
      if (!first(&seed_at_, "seed")) return false;
      next();
      if (!number(0, 4294967295ULL, "a seed (0-4294967295)", &v)) return false;
      script->has_seed = true;
      script->seed = static_cast<unsigned int>(v);
      return true;
    }
    LinkRule r{};
    if (w == "drop") {
      r.action = LinkAction::DROP;
    } else if (w == "dup") {
      r.action = LinkAction::DUP;
    } else if (w == "corrupt") {
      r.action = LinkAction::CORRUPT;
    } else if (w == "delay") {
      r.action = LinkAction::DELAY;
    } else {
      return fail("a rule (loss, seed, drop, dup, corrupt, delay)");
    }
    next();
    if (!target(&r)) return false;
    if (r.action == LinkAction::DELAY) {
      if (!number(0, LINK_MAX_DELAY_MS, "a delay in ms (0-600000)", &v)) {
        return false;
      }
      r.delay_ms = static_cast<int>(v);
    }
    script->rules.push_back(r);
    return true;
  }

  // KIND#N[-M][,N[-M]...]
  bool target(LinkRule* r) {
    static const std::pair<const char*, LinkKind> kinds[] = {
        {"data", LinkKind::DATA},
        {"ack", LinkKind::ACK},
        {"syn", LinkKind::SYN},
        {"synack", LinkKind::SYNACK},
        {"any", LinkKind::ANY}};
    bool found = false;
    if (peek().type == Token::WORD) {
      for (const auto& [name, kind] : kinds) {
        if (peek().text == name) {
          r->kind = kind;
          found = true;
        }
      }
    }
    if (!found) return fail("a kind (data, ack, syn, synack, any)");
    // Acknowledgements and the handshake's datagrams carry no payload:
    // there is no byte to corrupt.
    if (r->action == LinkAction::CORRUPT && r->kind != LinkKind::DATA &&
        r->kind != LinkKind::ANY) {
      return fail("a kind with a payload to corrupt (data, any)");
    }
    next();
    if (peek_is("#") && peek().blank_at != 0) return blank_inside();
    if (!peek_is("#")) return fail("'#'");
    for (;;) {
      next();  // '#' or ','
      if (peek().type == Token::NUMBER && peek().blank_at != 0) {
        return blank_inside();
      }
      uint64_t lo = 0;
      uint64_t hi = 0;
      if (!number(1, MAX_COUNT, "a datagram number (from 1)", &lo)) {
        return false;
      }
      hi = lo;
      if (peek_is("-")) {
        if (peek().blank_at != 0) return blank_inside();
        next();
        if (peek().type == Token::NUMBER && peek().blank_at != 0) {
          return blank_inside();
        }
        if (!number(lo, MAX_COUNT,
                    "the end of the range (from " + std::to_string(lo) + ")",
                    &hi)) {
          return false;
        }
      }
      r->ranges.emplace_back(lo, hi);
      if (!peek_is(",")) return true;
      if (peek().blank_at != 0) return blank_inside();
    }
  }

  const std::string& text_;
  std::vector<Token> tokens_;
  size_t at_ = 0;
  std::string* error_ = nullptr;
  size_t loss_at_ = 0;  // where the loss rule stands, 0 before it
  size_t seed_at_ = 0;
};

}  // namespace

bool parse_link_script(const std::string& text, LinkScript* script,
                       std::string* error) {
  LinkScript parsed;
  if (!Parser(text).parse(&parsed, error)) return false;
  *script = parsed;
  return true;
}
