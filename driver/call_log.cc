/*
 * Keeps the calls in a numbered queue and renders pages of it as text; `first_` rises with each
 * call dropped from the front, so later calls keep their numbers until clear().
 */
#include "call_log.h"

#include <algorithm>
#include <new>

#include "control_protocol.h"

void CallLog::record(Kind kind, std::string_view name, std::string_view value) noexcept {
  try {
    calls_.push_back(Call{kind, std::string(name), std::string(kind == Kind::Write ? value : "")});
    bytes_ += calls_.back().name.size() + calls_.back().value.size();
  } catch (const std::bad_alloc&) {
    // A gap the reader sees as forgotten calls, rather than a daemon that stops.
    first_ += calls_.size() + 1;
    calls_.clear();
    bytes_ = 0;
    return;
  }
  while (calls_.size() > kMaxCalls || bytes_ > kMaxBytes) {
    bytes_ -= calls_.front().name.size() + calls_.front().value.size();
    calls_.pop_front();
    first_++;
  }
}

void CallLog::clear() noexcept {
  calls_.clear();
  first_ = 0;
  bytes_ = 0;
}

std::string CallLog::page(uint64_t from) const {
  // With calls 5 to 7 kept, a `from` of 2 starts at 5, and one of 20 gives an empty page at 8.
  uint64_t start = std::clamp(from, first_, total());
  std::string entries;
  uint64_t next = start;
  for (; next < total(); next++) {
    // Checked before adding, and not for the first entry, so a reader continuing from `next` gets
    // ahead even past a huge call.
    if (next > start && entries.size() >= kMaxReplyBytes) break;
    const Call& c = calls_[size_t(next - first_)];
    entries += ' ';
    entries += char(c.kind);
    entries += ' ';
    entries += percentEncode(c.name);
    if (c.kind == Kind::Write) {
      entries += ' ';
      entries += percentEncode(c.value);
    }
  }
  return "ok " + std::to_string(start) + " " + std::to_string(next) + " " +
         std::to_string(total()) + entries;
}
