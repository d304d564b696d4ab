// The daemon's notes on stderr. A note never holds up serving: it is written
// only when stderr can take it at once, and notes beyond a steady rate are
// counted and later summarised in one line instead of written.
#pragma once

#include <cstddef>
#include <cstdint>

class Notes {
 public:
  static constexpr int kBurst = 20;        // notes written back to back before any is dropped
  static constexpr int kPerSecond = 10;    // and then this many a second
  static constexpr size_t kMaxLine = 512;  // below PIPE_BUF, so a line is never torn

  explicit Notes(int fd, bool quiet = false) : fd_(fd), quiet_(quiet) {}

  // A note about one client or event: rate-limited, and left out when quiet.
  void note(int64_t now_ms, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // An answer the operator asked for: not rate-limited, still never waits.
  void report(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the summary of dropped notes once the rate allows it.
  void tick(int64_t now_ms);
  // Milliseconds until tick() has something to do, or -1.
  int64_t msUntilDue(int64_t now_ms) const;

  size_t dropped() const { return dropped_; }

 private:
  void refill(int64_t now_ms);
  bool takeToken(int64_t now_ms);
  bool writeLine(const char* text);

  int fd_;
  bool quiet_;
  int64_t tokens_milli_ = kBurst * 1000;  // thousandths of a note
  int64_t last_refill_ms_ = -1;
  size_t dropped_ = 0;
};
