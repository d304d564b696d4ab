// A reader for the one JSON shape the variables file may have: a single flat
// object whose members are all strings. Anything nested is refused at its
// first byte, so no input can make it recurse or build a tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

class FlatObjectReader {
 public:
  enum class Step { Member, End, Fault };

  explicit FlatObjectReader(std::string_view text) : text_(text) {}

  // Reads the next member; after End or Fault it stays there.
  Step next();

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  size_t memberOffset() const { return member_offset_; }  // where its name starts
  size_t faultOffset() const { return fault_offset_; }
  const std::string& fault() const { return fault_; }

 private:
  Step fail(size_t offset, std::string why);
  Step failExpecting(const char* wanted);
  bool atEnd() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
  void skipSpace();
  bool readString(std::string& out);
  bool readEscape(std::string& out);
  bool readHex4(unsigned& out);
  bool readUtf8(std::string& out);
  Step readMember();
  Step finish();

  std::string_view text_;
  size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
  Step last_ = Step::Member;
  std::string name_, value_;
  size_t member_offset_ = 0;
  size_t fault_offset_ = 0;
  std::string fault_;
};

// Line and column, both from 1, of byte offsets in `text`; the column counts
// characters. Offsets asked in increasing order cost one pass in all.
class TextPosition {
 public:
  explicit TextPosition(std::string_view text) : text_(text) {}
  std::pair<size_t, size_t> at(size_t offset);

 private:
  std::string_view text_;
  size_t offset_ = 0, line_ = 1, column_ = 1;
};

// A name as a message shows it: in double quotes, cut short, with bytes that
// are not printable ASCII written as \xHH.
std::string quotedForMessage(std::string_view name);
