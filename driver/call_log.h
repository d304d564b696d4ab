// The requests the daemon has answered, in order, for tests that check what a
// service asked: bounded, so a daemon left running forgets the oldest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

class CallLog {
 public:
  static constexpr size_t kMaxCalls = 10000;
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;  // of names and values kept
  static constexpr size_t kMaxReplyBytes = 32 * 1024;  // of one "calls" reply, past its first entry

  enum class Kind : char { Read = 'r', Write = 'w' };

  // Never throws: without memory, what was kept is forgotten, this call too.
  void record(Kind kind, std::string_view name, std::string_view value) noexcept;
  void clear() noexcept;

  // The reply to "calls FROM": "ok FIRST NEXT TOTAL" and the calls numbered
  // FIRST to NEXT-1, each "r NAME" or "w NAME VALUE" (encoded). FIRST is
  // above FROM when older calls were forgotten; TOTAL is how many were
  // recorded since the start or the last clear.
  std::string page(uint64_t from) const;

  uint64_t total() const { return first_ + calls_.size(); }
  size_t kept() const { return calls_.size(); }

 private:
  struct Call {
    Kind kind;
    std::string name;
    std::string value;
  };
  std::deque<Call> calls_;
  uint64_t first_ = 0;  // the number of calls_.front()
  size_t bytes_ = 0;
};
