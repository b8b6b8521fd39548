// The message table (messages.def) as the code names it, and the one print
// path: say<Msg::NAME>(values...) writes the line with one C stdio call,
// unless the debug level silences it, and flushes a text that does not end
// its line; when the other lines leave is trace_output.hpp's. The format and
// the values are checked against each other when the call is compiled. Any
// thread may call it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "config.hpp"
#include "messages/trace_output.hpp"

enum class Msg : int {
#define MESSAGE(name, level, stream, text) name,
#define TEXT(name, text)
#include "messages/messages.def"
#undef TEXT
#undef MESSAGE
};

enum class Text : int {
#define TEXT(name, text) name,
#define MESSAGE(name, level, stream, text)
#include "messages/messages.def"
#undef MESSAGE
#undef TEXT
};

enum class Stream : int { OUT, ERR };

struct MessageEntry {
  const char* name;
  int level;  // the lowest debug level that prints it
  Stream stream;
  const char* text;
};

struct TextEntry {
  const char* name;
  const char* text;
};

inline constexpr MessageEntry kMessages[] = {
#define MESSAGE(name, level, stream, text) {#name, level, Stream::stream, text},
#define TEXT(name, text)
#include "messages/messages.def"
#undef TEXT
#undef MESSAGE
};

inline constexpr TextEntry kTexts[] = {
#define TEXT(name, text) {#name, text},
#define MESSAGE(name, level, stream, text)
#include "messages/messages.def"
#undef MESSAGE
#undef TEXT
};

constexpr const MessageEntry& message(Msg id) {
  return kMessages[static_cast<int>(id)];
}
constexpr const char* text(Text id) {
  return kTexts[static_cast<int>(id)].text;
}

namespace message_check {

// What a printf conversion takes, and what a value passed to say is.
enum class Arg { INT, LONG, LLONG, SIZE, TEXT, OTHER };

template <typename T>
constexpr Arg arg_of() {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return Arg::TEXT;
  } else if constexpr (std::is_integral_v<U> && sizeof(U) <= sizeof(int)) {
    return Arg::INT;  // promoted to int or unsigned int
  } else if constexpr (std::is_same_v<U, unsigned long> ||
                       std::is_same_v<U, long>) {
    return std::is_same_v<U, size_t> ? Arg::SIZE : Arg::LONG;
  } else if constexpr (std::is_same_v<U, unsigned long long> ||
                       std::is_same_v<U, long long>) {
    return Arg::LLONG;
  } else {
    return Arg::OTHER;
  }
}

// True when the conversions of text take exactly the values args, in order
// (d, u with h, l, ll or z; s; and a '*' precision, which takes an int).
constexpr bool fits(const char* text, const Arg* args, size_t n) {
  size_t used = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        if (used == n || args[used++] != Arg::INT) return false;
        ++p;
      }
    }
    Arg want = Arg::INT;
    if (*p == 'h') {
      ++p;
    } else if (*p == 'l' && p[1] == 'l') {
      want = Arg::LLONG;
      p += 2;
    } else if (*p == 'l') {
      want = Arg::LONG;
      ++p;
    } else if (*p == 'z') {
      want = Arg::SIZE;
      ++p;
    }
    if (*p == 's') {
      if (want != Arg::INT) return false;
      want = Arg::TEXT;
    } else if (*p != 'd' && *p != 'u') {
      return false;
    }
    if (used == n) return false;
    const Arg got = args[used++];
    // size_t is unsigned long here: a %lu takes it, a %zu takes nothing else.
    if (got != want && !(want == Arg::LONG && got == Arg::SIZE)) return false;
  }
  return used == n;
}

template <typename... Args>
constexpr bool fits(const char* text) {
  constexpr Arg args[] = {arg_of<Args>()..., Arg::OTHER};
  return fits(text, args, sizeof...(Args));
}

constexpr bool ends_line(const char* text) {
  const char* last = nullptr;
  for (const char* p = text; *p != '\0'; ++p) last = p;
  return last != nullptr && *last == '\n';
}

// How a text's printed line ends: with the format's own line end; with the
// bytes of a final %s or %.*s (the value's last byte decides); or open.
enum class Ending { LINE, TEXT_VALUE, PRECISE_TEXT_VALUE, OPEN };

constexpr Ending ending_of(const char* text) {
  if (ends_line(text)) return Ending::LINE;
  Ending last = Ending::OPEN;  // of the conversion that ends the text
  for (const char* p = text; *p != '\0'; ++p) {
    last = Ending::OPEN;
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    const bool precise = p[0] == '.' && p[1] == '*';
    while (*p != '\0' && *p != 's' && *p != 'd' && *p != 'u') ++p;
    if (*p == '\0') break;
    if (*p == 's' && p[1] == '\0') {
      last = precise ? Ending::PRECISE_TEXT_VALUE : Ending::TEXT_VALUE;
    }
  }
  return last;
}

// Whether the value a final %s (precision below 0: none) or %.*s prints ends
// with a line end.
inline bool value_ends_line(int precision, const char* value) {
  const size_t n = precision < 0
                       ? strlen(value)
                       : strnlen(value, static_cast<size_t>(precision));
  return n > 0 && value[n - 1] == '\n';
}

// Whether the line say<> printed with text and values ended its line.
template <Ending ending, typename... Args>
bool printed_line_end(Args... values) {
  if constexpr (ending == Ending::LINE) {
    return true;
  } else if constexpr (ending == Ending::OPEN) {
    return false;
  } else {
    const auto all = std::make_tuple(values...);
    constexpr size_t n = sizeof...(Args);
    if constexpr (ending == Ending::TEXT_VALUE) {
      return value_ends_line(-1, std::get<n - 1>(all));
    } else {
      return value_ends_line(std::get<n - 2>(all), std::get<n - 1>(all));
    }
  }
}

}  // namespace message_check

template <Msg id, typename... Args>
void say(Args... values) {
  constexpr MessageEntry e = message(id);
  static_assert(message_check::fits<Args...>(e.text),
                "the values do not fit the message's format");
  if (e.level > 0 && debug == 0) return;
  constexpr bool err = e.stream == Stream::ERR;
  if constexpr (err) trace_before_stderr();
  FILE* out = err ? stderr : stdout;
  if constexpr (sizeof...(Args) == 0) {
    fputs(e.text, out);
  } else {
    fprintf(out, e.text, values...);
  }
  constexpr message_check::Ending ending = message_check::ending_of(e.text);
  if (!message_check::printed_line_end<ending>(values...)) {
    fflush(out);  // a line left open is seen at once all the same
  } else if constexpr (!err) {
    trace_wrote();
  }
}
