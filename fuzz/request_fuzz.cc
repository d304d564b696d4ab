// The daemon's request path as it runs: the input is the byte stream of one
// connection, assembled by the wire reader and answered by handleRequest.
// Every reply must decode as the reply to its request and agree with a plain
// map kept beside the store, and the stream must be answered the same way
// whether it arrives in one piece or in small ones.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "request.h"
#include "wire.h"

namespace {

constexpr size_t kCapacity = 64;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string bytes(const tvx_bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data), b.len);
}

// What the store should hold, kept the simplest way.
struct Model {
  std::map<std::string, std::string> vars;

  int32_t expectWrite(const std::string& name, const std::string& value) const {
    if (int32_t s = checkName(name)) return s;
    if (int32_t s = checkValue(value)) return s;
    if (!vars.count(name) && vars.size() >= kCapacity) return TVX_STATUS_STORE_FULL;
    return TVX_STATUS_OK;
  }
  int32_t expectRead(const std::string& name) const {
    if (int32_t s = checkName(name)) return s;
    return vars.count(name) ? TVX_STATUS_OK : TVX_STATUS_NOT_FOUND;
  }
};

void checkReply(const tvx_message& request, const uint8_t* frame, size_t size, Model& model) {
  check(size > TVX_HEADER_SIZE && size <= TVX_MAX_FRAME);
  check(tvx_body_length(frame) == size - TVX_HEADER_SIZE);
  tvx_message reply;
  check(tvx_decode_reply(frame + TVX_HEADER_SIZE, size - TVX_HEADER_SIZE, &reply) == 0);
  check(reply.kind == (request.kind | TVX_REPLY_FLAG));
  std::string name = bytes(request.name);
  switch (request.kind) {
    case TVX_HELLO:
      check(reply.version == TVX_PROTOCOL_VERSION);
      check((reply.status == TVX_STATUS_OK) == (request.version == TVX_PROTOCOL_VERSION));
      break;
    case TVX_READ:
      check(reply.status == model.expectRead(name));
      if (reply.status == TVX_STATUS_OK) check(bytes(reply.value) == model.vars[name]);
      break;
    case TVX_WRITE: {
      std::string value = bytes(request.value);
      check(reply.status == model.expectWrite(name, value));
      if (reply.status == TVX_STATUS_OK) model.vars[name] = value;
      break;
    }
  }
}

// Answers one connection's stream fed in pieces of `piece` bytes (0: as much
// as fits); returns every reply sent, and how the connection ended.
std::string serve(const uint8_t* data, size_t size, size_t piece) {
  VariableStore store(kCapacity);
  Model model;
  Session session;
  tvx_reader reader;
  tvx_reader_init(&reader);
  std::string sent;
  size_t off = 0;
  for (;;) {
    size_t want = piece == 0 ? size - off : std::min(piece, size - off);
    size_t fed = tvx_reader_feed(&reader, data + off, want);
    off += fed;
    const uint8_t* body;
    size_t len;
    int got;
    while ((got = tvx_reader_take(&reader, &body, &len)) == 1) {
      check(len >= 1 && len <= TVX_MAX_BODY);
      uint8_t frame[TVX_MAX_FRAME];
      bool greeted = session.greeted;
      Handled h = handleRequest(store, session, body, len, frame);
      tvx_message m;
      bool decodes = tvx_decode_request(body, len, &m) == 0;
      check((h.verdict == RequestVerdict::Malformed) == !decodes);
      if (h.verdict == RequestVerdict::Malformed || h.verdict == RequestVerdict::Unexpected) {
        check(h.reply_len == 0);
        check(h.verdict == RequestVerdict::Malformed || (m.kind == TVX_HELLO) == greeted);
        return sent + "|refused";
      }
      checkReply(m, frame, h.reply_len, model);
      check(store.size() == model.vars.size());
      sent.append(reinterpret_cast<const char*>(frame), h.reply_len);
      if (h.verdict == RequestVerdict::VersionMismatch) return sent + "|version";
    }
    if (got < 0) return sent + "|bad length";
    check(tvx_reader_pending(&reader) <= TVX_MAX_FRAME);
    if (off == size) return sent + (tvx_reader_pending(&reader) ? "|partial" : "|end");
    check(fed > 0);  // a reader with no frame to give always has room
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] % 16 + 1;  // the first byte picks how the stream is cut
  std::string whole = serve(data + 1, size - 1, 0);
  check(serve(data + 1, size - 1, piece) == whole);
  return 0;
}
