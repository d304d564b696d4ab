#include "control_protocol.h"

#include <vector>

namespace {

// Printable ASCII except space, which separates words, and '%', which starts an escape.
bool isPlain(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '%';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each single space separates, so "get  a" has an empty word in the middle and "get " ends with
// one. Even an empty line gives one word, which lets the caller read words[0] unchecked.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

ControlCommand bad(std::string why) {
  ControlCommand c;
  c.error = std::move(why);
  return c;
}

bool parseMs(std::string_view text, int& out) {
  // At most five digits, so `v` cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v > kControlMaxLatencyMs) return false;
  out = v;
  return true;
}

// Decimal digits only, at most 19 of them.
bool parseCount(std::string_view text, uint64_t& out) {
  // Nineteen digits reach 9999999999999999999, still below 2^64, so the sum cannot wrap.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + uint64_t(ch - '0');
  }
  out = v;
  return true;
}

// A library status other than 0: an optional '-' and decimal digits within int32.
bool parseStatus(std::string_view text, int32_t& out) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // Ten digits fit easily in int64. The range is checked after the sign is applied, so -2147483648
  // passes and 2147483648 does not.
  if (text.empty() || text.size() > 10) return false;
  int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (negative) v = -v;
  if (v == 0 || v < INT32_MIN || v > INT32_MAX) return false;
  out = int32_t(v);
  return true;
}

struct Verb {
  const char* word;
  ControlCommand::Kind kind;
  size_t args;
};

constexpr Verb kVerbs[] = {
    {"set", ControlCommand::Kind::Set, 2},
    {"get", ControlCommand::Kind::Get, 1},
    {"drop-all", ControlCommand::Kind::DropAll, 0},
    {"pause", ControlCommand::Kind::Pause, 0},
    {"resume", ControlCommand::Kind::Resume, 0},
    {"latency", ControlCommand::Kind::Latency, 1},
    {"calls", ControlCommand::Kind::Calls, 1},
    {"clear-calls", ControlCommand::Kind::ClearCalls, 0},
    {"fail", ControlCommand::Kind::Fail, 2},
    {"unfail", ControlCommand::Kind::Unfail, 1},
    {"list", ControlCommand::Kind::List, 1},
};

}  // namespace

std::string percentEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // Unsigned, so that bytes from 0x80 up give a valid index into kHex; "a b%" becomes "a%20b%25".
  for (unsigned char c : bytes) {
    if (isPlain(c)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

size_t percentEncodedSize(std::string_view bytes) {
  size_t n = 0;
  for (unsigned char c : bytes) n += isPlain(c) ? 1 : 3;
  return n;
}

bool percentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%4" fails, "%41" gives "A".
      if (i + 2 >= text.size()) return false;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (isPlain(c)) {
      out += char(c);
    } else {
      // A raw byte that percentEncode() would have escaped is refused. `out` may then hold a
      // partial result.
      return false;
    }
  }
  return true;
}

ControlCommand parseControlLine(std::string_view line) {
  // Accepts lines ended by CR LF as well.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words = splitWords(line);
  const Verb* verb = nullptr;
  for (const Verb& v : kVerbs)
    if (words[0] == v.word) verb = &v;
  if (!verb) return bad("unknown command");
  // The verb is a word too: "set a" has two words, so one argument, and is refused.
  if (words.size() - 1 != verb->args)
    return bad(std::string(verb->word) + " takes " + std::to_string(verb->args) + " argument" +
               (verb->args == 1 ? "" : "s"));
  ControlCommand c;
  c.kind = verb->kind;
  if (c.kind == ControlCommand::Kind::Latency) {
    if (!parseMs(words[1], c.latency_ms)) return bad("latency wants 0 to 60000 ms");
    return c;
  }
  if (c.kind == ControlCommand::Kind::Calls) {
    if (!parseCount(words[1], c.from)) return bad("calls wants the number of the first call");
    return c;
  }
  // An empty name passes here: "get " carries one empty argument.
  if (verb->args >= 1 && !percentDecode(words[1], c.name)) return bad("badly encoded name");
  if (c.kind == ControlCommand::Kind::Fail) {
    if (!parseStatus(words[2], c.status))
      return bad("fail wants a status other than 0, within 32 bits");
    return c;
  }
  if (verb->args >= 2 && !percentDecode(words[2], c.value)) return bad("badly encoded value");
  return c;
}
