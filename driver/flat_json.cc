/*
 * Pulls string members one at a time out of a single JSON object, decoding each name and value
 * into buffers that the next member overwrites. next() drives it: the first call opens the object,
 * and each call then reads a member or finishes, until End or Fault sticks. The helpers share the
 * cursor pos_. Those that read strings record a fault through fail() before returning false, so
 * readMember() just passes last_ up; readHex4() leaves the report to its caller. The text is only
 * viewed, so it must outlive the reader.
 */
#include "flat_json.h"

namespace {

// The caller must keep out surrogates and anything past U+10FFFF. As an example, 0x20ac becomes
// the bytes e2 82 ac.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

// What a value that is not a string is, judged by its first byte.
const char* kindOf(unsigned char c) {
  switch (c) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return c == '-' || (c >= '0' && c <= '9') ? "a number" : nullptr;
  }
}

}  // namespace

// Every refusal ends here. Setting last_ makes the fault stick, since next() returns it at once
// from then on.
FlatObjectReader::Step FlatObjectReader::fail(size_t offset, std::string why) {
  fault_offset_ = offset;
  fault_ = std::move(why);
  done_ = true;
  return last_ = Step::Fault;
}

FlatObjectReader::Step FlatObjectReader::failExpecting(const char* wanted) {
  if (atEnd()) return fail(pos_, std::string("the file ends where ") + wanted + " should be");
  return fail(pos_, std::string("expected ") + wanted);
}

void FlatObjectReader::skipSpace() {
  while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) pos_++;
}

// Reads the most significant digit first, and stops on the first byte that is no digit.
bool FlatObjectReader::readHex4(unsigned& out) {
  out = 0;
  for (int i = 0; i < 4; i++, pos_++) {
    if (atEnd()) return false;
    unsigned char c = peek();
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    out = out * 16 + digit;
  }
  return true;
}

bool FlatObjectReader::readEscape(std::string& out) {
  size_t start = pos_ - 1;  // the backslash
  if (atEnd()) return failExpecting("an escape"), false;
  char c = char(peek());
  pos_++;
  // The two strings run in parallel: the letter at one index of kPlain stands for the byte at the
  // same index of kMeaning, so a change to one needs the same change in the other.
  static const char kPlain[] = "\"\\/bfnrt";
  static const char kMeaning[] = "\"\\/\b\f\n\r\t";
  for (int i = 0; kPlain[i]; i++) {
    if (c == kPlain[i]) {
      out += kMeaning[i];
      return true;
    }
  }
  if (c != 'u') return fail(start, "unknown escape in a string"), false;
  unsigned cp;
  if (!readHex4(cp)) return fail(start, "\\u wants four hexadecimal digits"), false;
  if (cp >= 0xdc00 && cp <= 0xdfff) return fail(start, "\\u escape of a lone low surrogate"), false;
  if (cp >= 0xd800 && cp <= 0xdbff) {
    unsigned low;
    if (text_.substr(pos_, 2) != "\\u")
      return fail(start, "\\u escape of a lone high surrogate"), false;
    pos_ += 2;
    if (!readHex4(low) || low < 0xdc00 || low > 0xdfff)
      return fail(start, "\\u escape of a lone high surrogate"), false;
    // Each half carries ten bits: d83d followed by de00 gives 0x10000 + (0x3d << 10) + 0x200 =
    // 0x1f600.
    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
  }
  appendUtf8(out, cp);
  return true;
}

// One UTF-8 character, checked strictly: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool FlatObjectReader::readUtf8(std::string& out) {
  size_t start = pos_;
  unsigned char c = peek();
  // How many continuation bytes the lead byte promises; -1 is a continuation byte with no lead
  // before it.
  int more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : -1;
  unsigned cp = more == 3 ? c & 0x07 : more == 2 ? c & 0x0f : c & 0x1f;
  if (more < 0 || c > 0xf4) return fail(start, "invalid UTF-8 in a string"), false;
  pos_++;
  for (int i = 0; i < more; i++, pos_++) {
    if (atEnd() || (peek() & 0xc0) != 0x80) return fail(start, "invalid UTF-8 in a string"), false;
    cp = (cp << 6) | (peek() & 0x3f);
  }
  // The least code point that needs each length, indexed by the continuation count: c0 80 decodes
  // to 0, below 0x80, and is refused as overlong.
  static const unsigned kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return fail(start, "invalid UTF-8 in a string"), false;
  out.append(text_.substr(start, pos_ - start));
  return true;
}

// Expects pos_ on the opening quote and leaves it just past the closing one. A string that never
// closes is reported at its opening quote, which is easier to find than the end of the file.
bool FlatObjectReader::readString(std::string& out) {
  out.clear();
  size_t start = pos_;
  pos_++;  // the opening quote
  while (!atEnd()) {
    unsigned char c = peek();
    if (c == '"') {
      pos_++;
      return true;
    }
    if (c == '\\') {
      pos_++;
      if (!readEscape(out)) return false;
    } else if (c < 0x20) {
      return fail(pos_, "a control character in a string must be escaped"), false;
    } else if (c >= 0x80) {
      if (!readUtf8(out)) return false;
    } else {
      out += char(c);
      pos_++;
    }
  }
  return fail(start, "the string is not closed before the end of the file"), false;
}

FlatObjectReader::Step FlatObjectReader::readMember() {
  skipSpace();
  if (atEnd() || peek() != '"') return failExpecting("a variable's name in double quotes");
  member_offset_ = pos_;
  if (!readString(name_)) return last_;
  skipSpace();
  if (atEnd() || peek() != ':') return failExpecting("':' after the name");
  pos_++;
  skipSpace();
  if (atEnd()) return failExpecting("a value");
  if (peek() != '"') {
    const char* kind = kindOf(peek());
    std::string head = "variable " + quotedForMessage(name_) + ": ";
    if (!kind) return fail(pos_, head + "expected a string value");
    return fail(pos_, head + "expected a string, found " + kind);
  }
  if (!readString(value_)) return last_;
  skipSpace();
  if (!atEnd() && peek() == ',') {
    // The next call then insists on a name, so a comma right before the closing brace is a fault.
    pos_++;
  } else if (!atEnd() && peek() == '}') {
    // pos_ stays on the brace, because finish() steps over it.
    done_ = true;  // the member is still handed out; End comes next
  } else {
    return failExpecting("',' or '}' after a value");
  }
  return last_ = Step::Member;
}

FlatObjectReader::Step FlatObjectReader::finish() {
  pos_++;  // the closing brace
  skipSpace();
  if (!atEnd()) return fail(pos_, "unexpected text after the object");
  return last_ = Step::End;
}

FlatObjectReader::Step FlatObjectReader::next() {
  if (last_ == Step::Fault || last_ == Step::End) return last_;
  if (done_) return finish();
  if (!started_) {
    started_ = true;
    // Skipped by moving pos_, not by trimming text_, so reported offsets still count from the
    // start of the file.
    if (text_.substr(0, 3) == "\xef\xbb\xbf") pos_ = 3;  // a byte order mark
    skipSpace();
    if (atEnd()) return fail(pos_, "the file is empty; expected a JSON object of strings");
    if (peek() != '{') {
      const char* kind = kindOf(peek());
      return fail(pos_, std::string("expected a JSON object of strings, found ") +
                            (kind ? kind : "something else"));
    }
    pos_++;
    skipSpace();
    // An empty object ends here; readMember() would demand a name.
    if (!atEnd() && peek() == '}') return finish();
  }
  return readMember();
}

// Goes on from the last offset asked and starts over only for a smaller one. UTF-8 continuation
// bytes do not move the column, so a byte right after one two-byte character at the start of a
// line is in column 2. An offset past the end gives the position of the end.
std::pair<size_t, size_t> TextPosition::at(size_t offset) {
  if (offset < offset_) offset_ = 0, line_ = 1, column_ = 1;
  for (; offset_ < offset && offset_ < text_.size(); offset_++) {
    unsigned char c = static_cast<unsigned char>(text_[offset_]);
    if (c == '\n') {
      line_++;
      column_ = 1;
    } else if ((c & 0xc0) != 0x80) {
      column_++;
    }
  }
  return {line_, column_};
}

// The cut is made at 40 bytes of the name, not of the output, where an escaped byte takes four
// characters. Quotes and backslashes are escaped too, so the closing quote cannot be mistaken.
std::string quotedForMessage(std::string_view name) {
  constexpr size_t kShown = 40;
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < name.size() && i < kShown; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += char(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += name.size() > kShown ? "\"..." : "\"";
  return out;
}
