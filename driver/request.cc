/*
 * Turns one frame body into a verdict and, where one is due, an encoded reply. handleRequest
 * decodes the body, checks it against the session's greeting, then passes reads and writes to
 * helpers that consult the test double, if given, before the store. Only an accepted greeting
 * changes the session, so it must come before any read or write.
 */
#include "request.h"

#include <string_view>

#include "test_double.h"
#include "wire.h"

namespace {

std::string_view text(const tvx_bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data), b.len);
}

size_t answerRead(VariableStore& store, const tvx_message& m, uint8_t* reply, TestDouble* td) {
  if (td) {
    td->calls.record(CallLog::Kind::Read, text(m.name), {});
    // The call is already recorded here; a nonzero status is the answer and the store is not
    // asked.
    if (int32_t status = td->faults.statusFor(text(m.name)))
      return tvx_encode_status_reply(reply, TVX_READ, status);
  }
  std::string_view value;
  int32_t status = store.read(text(m.name), &value);
  if (status != TVX_STATUS_OK) return tvx_encode_status_reply(reply, TVX_READ, status);
  return tvx_encode_read_reply(reply, reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

size_t answerWrite(VariableStore& store, const tvx_message& m, uint8_t* reply, TestDouble* td) {
  if (td) {
    td->calls.record(CallLog::Kind::Write, text(m.name), text(m.value));
    // A forced status returns before the store is written, so the old value stays.
    if (int32_t status = td->faults.statusFor(text(m.name)))
      return tvx_encode_status_reply(reply, TVX_WRITE, status);
  }
  return tvx_encode_status_reply(reply, TVX_WRITE, store.write(text(m.name), text(m.value)));
}

}  // namespace

Handled handleRequest(VariableStore& store, Session& session, const uint8_t* body, size_t len,
                      uint8_t* reply, TestDouble* td) {
  tvx_message m;
  if (tvx_decode_request(body, len, &m) != 0) return {RequestVerdict::Malformed, 0, 0};
  // Equal sides mean out of turn: a second greeting (true == true), or a read or write before the
  // first (false == false).
  if ((m.kind == TVX_HELLO) == session.greeted) return {RequestVerdict::Unexpected, 0, 0};
  switch (m.kind) {
    case TVX_HELLO:
      if (m.version != TVX_PROTOCOL_VERSION) {
        return {RequestVerdict::VersionMismatch,
                tvx_encode_hello_reply(reply, TVX_PROTOCOL_VERSION, TVX_STATUS_VERSION_MISMATCH),
                m.version};
      }
      session.greeted = true;
      return {RequestVerdict::Answered,
              tvx_encode_hello_reply(reply, TVX_PROTOCOL_VERSION, TVX_STATUS_OK), m.version};
    case TVX_READ:
      return {RequestVerdict::Answered, answerRead(store, m, reply, td), 0};
    case TVX_WRITE:
      return {RequestVerdict::Answered, answerWrite(store, m, reply, td), 0};
  }
  return {RequestVerdict::Malformed, 0, 0};  // the decoder lets no other kind through
}
