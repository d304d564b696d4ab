// One client of the name-service library, and the rules every caller of it
// keeps: a read's value is whole only with its NUL inside the read buffer, a
// lost connection is final, and the client is closed exactly once. Used by
// one thread at a time; knows nothing of JavaScript. No call throws, except
// std::bad_alloc while a read's value is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DUVA_IPC_NS_API.h"
#include "tarvex_constants.h"

// How a call ended. Only Failed and Lost carry a status of the library; the
// others are this connection's own findings.
enum class CallCode : int32_t {
  Done = 0,          // the library returned DV_IPC_NS_OK
  Failed = 1,        // the library refused this one request with another status
  Lost = 2,          // the library reported the connection lost
  NotConnected = 3,  // no call was made: no client, or its connection was lost
  OpenFailed = 4,    // the library's open returned no client
  Unterminated = 5,  // a read's buffer came back without its NUL: no whole value
  OutOfMemory = 6,   // the value could not be kept (never returned by the calls here)
};

struct CallResult {
  CallCode code;
  int32_t status;     // what the library's read or write returned; 0 when none was made
  std::string value;  // what a successful read found
};

class LibraryConnection {
 public:
  static constexpr int32_t kReadBufferSize = TARVEX_READ_BUFFER_BYTES;

  LibraryConnection() = default;
  LibraryConnection(const LibraryConnection&) = delete;
  LibraryConnection& operator=(const LibraryConnection&) = delete;

  // Opens a client on the socket at `path`, unless one is held already.
  CallResult open(const std::string& path);
  CallResult read(const std::string& name);
  CallResult write(const std::string& name, const std::string& value);
  // Closes the client, if one is held. Only ever after its last call has
  // returned, since calls and close come from the same thread.
  void close() { client_.reset(); }

  // A client is held and no call has found its connection lost.
  bool usable() const { return client_ && !lost_; }

 private:
  CallResult refused(int32_t status);

  // The closing function is called, never taken by address: an address binds
  // at load, which would make a library without it fail before the addon can
  // say what it lacks (library_check.h).
  struct CloseClient {
    void operator()(_IPC_NS_Client* c) const { dv_ipc_ns_close(c); }
  };
  std::unique_ptr<_IPC_NS_Client, CloseClient> client_;
  // The client stays open once lost, until close or destruction: only its
  // use ends.
  bool lost_ = false;
};
