// What the server's files share: a client connection as the loop holds it
// (its buffers, its state and the times its deadlines count from), the
// clock, and the bound on the batches of a client held while paused.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "request.h"
#include "server.h"
#include "wire.h"

// While paused, a client that sent this many separate batches of requests is
// not read further until resume, which bounds what the order of arrival costs.
constexpr size_t kMostHeldBatches = 16;

inline int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline unsigned long long idOf(uint64_t id) {
  return static_cast<unsigned long long>(id);
}

struct Server::Client {
  int fd;
  uint64_t id;
  uid_t uid;  // the peer's user, whose share this connection counts in
  Session session;
  bool closing = false;      // close once the output is flushed
  bool peer_done = false;    // the peer sent its last byte
  bool incomplete = false;   // the bytes held end in the middle of a frame
  bool on_deadline = false;  // counted in clients_on_deadline_
  bool held_back = false;    // whole frames wait until its replies make room
  size_t held_frames = 0;    // whole frames read while paused, as counted in held_
  size_t held_batches = 0;   // its entries in held_
  uint32_t watched = 0;      // events registered with epoll
  int64_t connected_ms;
  int64_t partial_since_ms = 0;  // when the incomplete frame began
  int64_t unread_since_ms = 0;   // since when the peer takes none of its replies
  size_t delayed_bytes = 0;
  size_t out_off = 0;
  std::string out;
  tvx_reader in;

  Client(int fd, uint64_t id, uid_t uid, int64_t now)
      : fd(fd), id(id), uid(uid), connected_ms(now) {
    tvx_reader_init(&in);
  }
  ~Client() { ::close(fd); }
};
