// What a driver sends, as the library receives it: the first input byte is the
// size of the pieces the rest arrives in (0: all at once), the rest is the
// byte stream. The frame reader must hand out exactly the frames the stream
// holds, whatever the pieces; a reply that decodes holds fields within the
// protocol's limits, a value without NUL, and encodes back to exactly the
// bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wire.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

size_t reencode(const tvx_message& m, uint8_t* frame) {
  switch (m.kind) {
    case TVX_HELLO | TVX_REPLY_FLAG:
      return tvx_encode_hello_reply(frame, m.version, m.status);
    case TVX_READ | TVX_REPLY_FLAG:
      return m.status == 0 ? tvx_encode_read_reply(frame, m.value.data, m.value.len)
                           : tvx_encode_status_reply(frame, TVX_READ, m.status);
    case TVX_WRITE | TVX_REPLY_FLAG:
      return tvx_encode_status_reply(frame, TVX_WRITE, m.status);
  }
  check(false);
  return 0;
}

void checkReply(const uint8_t* body, size_t len) {
  tvx_message m;
  if (tvx_decode_reply(body, len, &m) != 0) return;
  check(m.value.len <= TVX_VALUE_MAX);
  check(m.value.len == 0 || std::memchr(m.value.data, 0, m.value.len) == nullptr);
  uint8_t frame[TVX_MAX_FRAME];
  size_t n = reencode(m, frame);
  check(n == len + TVX_HEADER_SIZE);
  check(std::memcmp(frame + TVX_HEADER_SIZE, body, len) == 0);
}

// Walks the stream as a list of frames, independently of the reader.
struct Expected {
  const uint8_t* stream;
  size_t size;
  size_t at = 0;  // start of the next frame the reader must hand out

  bool headerIn(size_t fed) const { return fed - at >= TVX_HEADER_SIZE; }
  uint32_t length() const { return tvx_body_length(stream + at); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] == 0 ? size : data[0];
  Expected want{data + 1, size - 1};
  tvx_reader* r = new tvx_reader;
  tvx_reader_init(r);
  size_t fed = 0;
  bool refused = false;
  // Every round either feeds a byte or takes a frame, so this ends.
  for (size_t rounds = 0; !refused && rounds <= 2 * want.size + 2; rounds++) {
    size_t chunk = want.size - fed < piece ? want.size - fed : piece;
    size_t took = tvx_reader_feed(r, want.stream + fed, chunk);
    fed += took;
    const uint8_t* body;
    size_t len;
    int got;
    bool any = false;
    while ((got = tvx_reader_take(r, &body, &len)) == 1) {
      check(want.headerIn(fed) && want.length() == len);
      check(body == r->buf + r->off - len);
      check(std::memcmp(body, want.stream + want.at + TVX_HEADER_SIZE, len) == 0);
      checkReply(body, len);
      want.at += TVX_HEADER_SIZE + len;
      any = true;
    }
    check(tvx_reader_pending(r) == fed - want.at);
    if (got < 0) {
      check(want.headerIn(fed) && (want.length() < 1 || want.length() > TVX_MAX_BODY));
      refused = true;
    } else if (fed == want.size) {
      // Whatever is left is an incomplete frame.
      check(!want.headerIn(fed) || fed - want.at < TVX_HEADER_SIZE + want.length());
      break;
    } else {
      check(took > 0 || any);
    }
  }
  check(refused || fed == want.size);
  delete r;
  return 0;
}
