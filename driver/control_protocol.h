// The control channel's language: one command a line, words separated by one
// space, each argument percent-encoded where it holds a byte outside
// printable ASCII, a space or a '%'. Pure text in, text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct ControlCommand {
  enum class Kind {
    Set,
    Get,
    DropAll,
    Pause,
    Resume,
    Latency,
    Calls,
    ClearCalls,
    Fail,
    Unfail,
    List,
    Bad
  };
  Kind kind = Kind::Bad;
  std::string name;  // list: the name the page starts after
  std::string value;
  int latency_ms = 0;
  uint64_t from = 0;   // calls: the number of the first call wanted
  int32_t status = 0;  // fail: never 0
  std::string error;   // why a Bad line is refused
};

constexpr int kControlMaxLatencyMs = 60000;

// The line without its newline.
ControlCommand parseControlLine(std::string_view line);

std::string percentEncode(std::string_view bytes);
// The size of percentEncode(bytes), without making it.
size_t percentEncodedSize(std::string_view bytes);
// False when `text` has a raw byte that should have been encoded, or a '%'
// not followed by two hex digits.
bool percentDecode(std::string_view text, std::string& out);
