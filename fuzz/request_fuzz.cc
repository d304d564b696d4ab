// The daemon's request path: a byte stream is cut into frames as the daemon
// cuts it, each frame is decoded and applied to a store, and each reply the
// daemon would send must decode again as the matching reply.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store.h"
#include "wire.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void answer(VariableStore& store, const tvx_message& m) {
  uint8_t frame[TVX_MAX_FRAME];
  size_t size = 0;
  std::string_view name(reinterpret_cast<const char*>(m.name.data), m.name.len);
  int32_t status = 0;
  std::string_view value;
  switch (m.kind) {
    case TVX_HELLO:
      size = tvx_encode_hello_reply(frame, TVX_PROTOCOL_VERSION, 0);
      break;
    case TVX_READ:
      status = store.read(name, &value);
      size = status == 0 ? tvx_encode_read_reply(
                               frame, reinterpret_cast<const uint8_t*>(value.data()), value.size())
                         : tvx_encode_status_reply(frame, TVX_READ, status);
      break;
    case TVX_WRITE:
      status = store.write(
          name, std::string_view(reinterpret_cast<const char*>(m.value.data), m.value.len));
      size = tvx_encode_status_reply(frame, TVX_WRITE, status);
      break;
    default:
      check(false);  // the decoder lets no other kind through
  }
  check(size > TVX_HEADER_SIZE && size <= TVX_MAX_FRAME);
  check(tvx_body_length(frame) == size - TVX_HEADER_SIZE);
  tvx_message reply;
  check(tvx_decode_reply(frame + TVX_HEADER_SIZE, size - TVX_HEADER_SIZE, &reply) == 0);
  check(reply.kind == (m.kind | TVX_REPLY_FLAG));
  check(reply.status == status);
  if (m.kind == TVX_READ && status == 0) check(reply.value.len == value.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VariableStore store(64);
  size_t off = 0;
  while (size - off >= TVX_HEADER_SIZE) {
    uint32_t body = tvx_body_length(data + off);
    if (body == 0 || body > TVX_MAX_BODY) break;  // the daemon drops the client here
    if (size - off - TVX_HEADER_SIZE < body) break;
    tvx_message m;
    if (tvx_decode_request(data + off + TVX_HEADER_SIZE, body, &m) != 0) break;
    check(m.name.len <= DV_IPC_NS_NAME_MAX && m.value.len <= DV_IPC_NS_VALUE_MAX);
    answer(store, m);
    off += TVX_HEADER_SIZE + body;
  }
  return 0;
}
