/*
 * Formats notes into fixed stack buffers and writes them without waiting for room. note() first
 * lets tick() report earlier drops, then spends a token from a bucket that refill() tops up from
 * the caller's clock; report() skips the bucket. A note that finds no token or fails to write is
 * counted in dropped_.
 */
#include "notes.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kEintrRetries = 8;

// One write that cannot block: a socket (as under systemd's journal) takes
// MSG_DONTWAIT; anything else is asked first whether it has room.
ssize_t writeNow(int fd, const char* data, size_t len) {
  ssize_t n = send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0 || errno != ENOTSOCK) return n;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) {
    errno = EAGAIN;
    return -1;
  }
  return write(fd, data, len);
}

}  // namespace

bool Notes::writeLine(const char* text) {
  char line[kMaxLine];
  int len = std::snprintf(line, sizeof line, "tarvexd: %s\n", text);
  if (len < 0) return false;
  // Text too long is cut but still ends in a newline: at len 600, size is 511 and line[510]
  // becomes the newline.
  size_t size = size_t(len) < sizeof line ? size_t(len) : sizeof line - 1;
  line[size - 1] = '\n';
  for (int i = 0; i < kEintrRetries; i++) {
    ssize_t n = writeNow(fd_, line, size);
    if (n >= 0) return size_t(n) == size;
    if (errno != EINTR) return false;
  }
  return false;
}

void Notes::refill(int64_t now_ms) {
  if (last_refill_ms_ >= 0 && now_ms > last_refill_ms_) {
    // Each millisecond earns 10 thousandths, so one note takes 100 ms.
    tokens_milli_ += (now_ms - last_refill_ms_) * kPerSecond;
    if (tokens_milli_ > kBurst * 1000) tokens_milli_ = kBurst * 1000;
  }
  if (now_ms > last_refill_ms_) last_refill_ms_ = now_ms;
}

bool Notes::takeToken(int64_t now_ms) {
  refill(now_ms);
  if (tokens_milli_ < 1000) return false;
  tokens_milli_ -= 1000;
  return true;
}

void Notes::tick(int64_t now_ms) {
  if (dropped_ == 0 || !takeToken(now_ms)) return;
  char text[64];
  std::snprintf(text, sizeof text, "%zu more notes dropped", dropped_);
  // A failed write keeps the count for a later tick, though its token is spent.
  if (writeLine(text)) dropped_ = 0;
}

int64_t Notes::msUntilDue(int64_t now_ms) const {
  if (dropped_ == 0) return -1;
  int64_t tokens = tokens_milli_;
  if (last_refill_ms_ >= 0 && now_ms > last_refill_ms_)
    tokens += (now_ms - last_refill_ms_) * kPerSecond;
  if (tokens >= 1000) return 0;
  // Rounded up so that a wait is never too short: 995 tokens give (5 + 9) / 10 = 1 ms, not 0.
  return (1000 - tokens + kPerSecond - 1) / kPerSecond;
}

void Notes::note(int64_t now_ms, const char* format, ...) {
  if (quiet_) return;
  tick(now_ms);
  // While a summary is still owed, new notes are only counted, so none gets ahead of it.
  if (dropped_ > 0 || !takeToken(now_ms)) {
    dropped_++;
    return;
  }
  char text[kMaxLine];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (!writeLine(text)) dropped_++;
}

void Notes::report(const char* format, ...) {
  char text[kMaxLine];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  writeLine(text);
}
