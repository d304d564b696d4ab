// One request frame applied to the store, and the reply it earns: the whole of
// the protocol's logic, with no sockets, so the daemon and its fuzzer share it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store.h"

struct TestDouble;

// What a connection has said so far.
struct Session {
  bool greeted = false;
};

// What a request frame earns, and so what becomes of its connection.
enum class RequestVerdict {
  Answered,         // reply holds the answer; carry on
  VersionMismatch,  // reply holds the refusal; close once it is sent
  Malformed,        // no reply; close now
  Unexpected,       // a well-formed frame out of turn (no greeting, or a second one); close now
};

struct Handled {
  RequestVerdict verdict;
  size_t reply_len;        // bytes of the reply frame, 0 when there is none
  uint16_t asked_version;  // the version a greeting asked for
};

// Decodes `body` (one frame without its header), applies it to `store` and
// writes the reply frame into `reply`, which holds at least TVX_MAX_FRAME bytes.
// With `td`, reads and writes are recorded there and its failing names
// answered with their status.
Handled handleRequest(VariableStore& store, Session& session, const uint8_t* body, size_t len,
                      uint8_t* reply, TestDouble* td = nullptr);
