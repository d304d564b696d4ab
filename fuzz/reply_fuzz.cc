// The library's reply decoder: whatever a driver sends, a reply that decodes
// holds fields within the protocol's limits, a value without NUL, and encodes
// back to exactly the bytes it came from.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvx_message m;
  if (tvx_decode_reply(data, size, &m) != 0) return 0;
  check(m.value.len <= DV_IPC_NS_VALUE_MAX);
  check(m.value.len == 0 || std::memchr(m.value.data, 0, m.value.len) == nullptr);
  uint8_t frame[TVX_MAX_FRAME];
  size_t n = reencode(m, frame);
  check(n == size + TVX_HEADER_SIZE);
  check(std::memcmp(frame + TVX_HEADER_SIZE, data, size) == 0);
  return 0;
}
