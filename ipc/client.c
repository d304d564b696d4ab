/*
 * The name-service client: one Unix-domain stream socket per client, one
 * request and one reply per call. Each call has one deadline, its timeout from
 * the moment it starts; every wait inside it (connect, send, receive) is for
 * what is left of that deadline, so no signal can stretch a call. Any I/O
 * failure kills the client for good, as hiredis does: a half-read reply cannot
 * be resynchronised.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "DUVA_IPC_NS_API.h"
#include "deadline.h"
#include "tarvex_constants.h"
#include "timeout_env.h"
#include "wire.h"

#define EXPORT __attribute__((visibility("default")))

/* The driver's statuses reach callers as they came, and the library's limits
   are the protocol's: the public header spells them out for its users, so
   they are held to the protocol's values here. */
#define SAME_VALUE(api, wire) _Static_assert((api) == (wire), #api " must equal " #wire)
SAME_VALUE(DV_IPC_NS_OK, TVX_STATUS_OK);
SAME_VALUE(DV_IPC_NS_ERR_NOT_FOUND, TVX_STATUS_NOT_FOUND);
SAME_VALUE(DV_IPC_NS_ERR_INVALID_NAME, TVX_STATUS_INVALID_NAME);
SAME_VALUE(DV_IPC_NS_ERR_NAME_TOO_LONG, TVX_STATUS_NAME_TOO_LONG);
SAME_VALUE(DV_IPC_NS_ERR_VALUE_TOO_LONG, TVX_STATUS_VALUE_TOO_LONG);
SAME_VALUE(DV_IPC_NS_ERR_INVALID_VALUE, TVX_STATUS_INVALID_VALUE);
SAME_VALUE(DV_IPC_NS_ERR_STORE_FULL, TVX_STATUS_STORE_FULL);
SAME_VALUE(DV_IPC_NS_ERR_VERSION_MISMATCH, TVX_STATUS_VERSION_MISMATCH);
SAME_VALUE(DV_IPC_NS_NAME_MAX, TVX_NAME_MAX);
SAME_VALUE(DV_IPC_NS_VALUE_MAX, TVX_VALUE_MAX);

/* And to the package's own (lib/constants.json), which its JavaScript reads. */
#define SAME_AS_PACKAGE(api, package) \
  _Static_assert((api) == (package), #api " must equal lib/constants.json's value")
SAME_AS_PACKAGE(DV_IPC_NS_OK, TARVEX_STATUS_OK);
SAME_AS_PACKAGE(DV_IPC_NS_LOST_CONNECTION, TARVEX_STATUS_LOST_CONNECTION);
SAME_AS_PACKAGE(DV_IPC_NS_ERR_INVALID_ARGUMENT, TARVEX_STATUS_INVALID_ARGUMENT);
SAME_AS_PACKAGE(DV_IPC_NS_ERR_NOT_FOUND, TARVEX_STATUS_NOT_FOUND);
SAME_AS_PACKAGE(DV_IPC_NS_ERR_INVALID_NAME, TARVEX_STATUS_INVALID_NAME);
SAME_AS_PACKAGE(DV_IPC_NS_ERR_NAME_TOO_LONG, TARVEX_STATUS_NAME_TOO_LONG);
SAME_AS_PACKAGE(DV_IPC_NS_ERR_VALUE_TOO_LONG, TARVEX_STATUS_VALUE_TOO_LONG);
SAME_AS_PACKAGE(DV_IPC_NS_ERR_INVALID_VALUE, TARVEX_STATUS_INVALID_VALUE);
SAME_AS_PACKAGE(DV_IPC_NS_ERR_BUFFER_TOO_SMALL, TARVEX_STATUS_BUFFER_TOO_SMALL);
SAME_AS_PACKAGE(DV_IPC_NS_ERR_STORE_FULL, TARVEX_STATUS_STORE_FULL);
SAME_AS_PACKAGE(DV_IPC_NS_ERR_VERSION_MISMATCH, TARVEX_STATUS_VERSION_MISMATCH);
SAME_AS_PACKAGE(DV_IPC_NS_NAME_MAX, TARVEX_NAME_MAX_BYTES);
SAME_AS_PACKAGE(DV_IPC_NS_VALUE_MAX, TARVEX_VALUE_MAX_BYTES);
/* The longest path this target's sockaddr_un holds, which the package's
   messages name. */
SAME_AS_PACKAGE(sizeof(((struct sockaddr_un*)0)->sun_path), TARVEX_SOCKET_PATH_MAX_BYTES + 1);

struct _IPC_NS_Client {
  int fd;
  int lost;
  int timeout_ms;
  tvx_reader in; /* the reply being received; the decoded reply points into it */
};

static int set_receive_timeout(int fd, int ms) {
  struct timeval tv = {(time_t)(ms / 1000), (suseconds_t)((ms % 1000) * 1000)};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

static int32_t lose(_IPC_NS_Client* c) {
  c->lost = 1;
  return DV_IPC_NS_LOST_CONNECTION;
}

static int send_all(int fd, const uint8_t* data, size_t len, tvx_deadline deadline) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      len -= (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (tvx_wait_fd(fd, POLLOUT, deadline) != 0) return -1;
    } else {
      return -1; /* EPIPE, ECONNRESET */
    }
  }
  return 0;
}

/* One receive into `at`. A call still in its first millisecond may block in
   recv under the socket's own receive timeout, which is the call's timeout:
   one system call instead of poll and recv, for an overshoot of under a
   millisecond. Every later wait polls for what is left. */
static ssize_t receive_some(_IPC_NS_Client* c, uint8_t* at, size_t room, tvx_deadline deadline,
                            int may_block) {
  if (may_block && tvx_ms_left(deadline) >= c->timeout_ms) return recv(c->fd, at, room, 0);
  if (tvx_wait_fd(c->fd, POLLIN, deadline) != 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  return recv(c->fd, at, room, MSG_DONTWAIT);
}

/* Receives exactly one frame and returns its body, which lives in c->in.
   Bytes beyond the frame are a protocol violation, since the peer answers only
   what was asked. */
static int recv_frame(_IPC_NS_Client* c, tvx_deadline deadline, const uint8_t** body, size_t* len) {
  tvx_reader_init(&c->in);
  for (int tries = 0;; tries++) {
    int got = tvx_reader_take(&c->in, body, len);
    if (got != 0) return (got > 0 && tvx_reader_pending(&c->in) == 0) ? 0 : -1;
    size_t room;
    uint8_t* at = tvx_reader_space(&c->in, &room);
    if (room == 0) return -1;
    ssize_t n = receive_some(c, at, room, deadline, tries == 0);
    if (n > 0) {
      tvx_reader_commit(&c->in, (size_t)n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue; /* a signal, or the receive timeout: the deadline decides */
    } else {
      return -1; /* closed by the peer, reset, or out of time */
    }
  }
}

/* Sends one frame and decodes its reply, which then points into the client. */
static int transact(_IPC_NS_Client* c, const uint8_t* frame, size_t frame_len, uint8_t reply_kind,
                    tvx_deadline deadline, tvx_message* reply) {
  const uint8_t* body;
  size_t len;
  if (send_all(c->fd, frame, frame_len, deadline) != 0) return -1;
  if (recv_frame(c, deadline, &body, &len) != 0) return -1;
  if (tvx_decode_reply(body, len, reply) != 0) return -1;
  return reply->kind == reply_kind ? 0 : -1;
}

static int greet(_IPC_NS_Client* c, tvx_deadline deadline) {
  uint8_t frame[TVX_MAX_FRAME];
  tvx_message reply;
  size_t len = tvx_encode_hello(frame, TVX_PROTOCOL_VERSION);
  if (transact(c, frame, len, TVX_HELLO | TVX_REPLY_FLAG, deadline, &reply) != 0) return -1;
  return (reply.status == TVX_STATUS_OK && reply.version == TVX_PROTOCOL_VERSION) ? 0 : -1;
}

EXPORT _IPC_NS_Client* dv_ipc_ns_open_path(const char* path) {
  if (!path) return NULL;
  struct sockaddr_un addr;
  size_t len = strnlen(path, sizeof addr.sun_path);
  if (len == 0 || len >= sizeof addr.sun_path) return NULL;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, len);

  _IPC_NS_Client* c = calloc(1, sizeof *c);
  if (!c) return NULL;
  c->timeout_ms = tvx_timeout_from_env();
  tvx_deadline deadline = tvx_deadline_in(c->timeout_ms);
  c->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    free(c);
    return NULL;
  }
  if (tvx_connect_by(c->fd, (const struct sockaddr*)&addr, sizeof addr, deadline) != 0 ||
      set_receive_timeout(c->fd, c->timeout_ms) != 0 || greet(c, deadline) != 0) {
    dv_ipc_ns_close(c);
    return NULL;
  }
  return c;
}

/* A status the driver sends back; one claiming a lost connection is taken at
   its word, so that the client stays dead as promised. */
static int32_t driver_status(_IPC_NS_Client* c, int32_t status) {
  return status == DV_IPC_NS_LOST_CONNECTION ? lose(c) : status;
}

EXPORT int32_t dv_ipc_ns_read_var(_IPC_NS_Client* c, char* buf, int32_t size, const char* name) {
  if (!c) return DV_IPC_NS_ERR_INVALID_ARGUMENT;
  if (c->lost) return DV_IPC_NS_LOST_CONNECTION;
  if (!buf || size < 1 || !name) return DV_IPC_NS_ERR_INVALID_ARGUMENT;
  size_t name_len = strnlen(name, DV_IPC_NS_NAME_MAX + 1);
  if (name_len > DV_IPC_NS_NAME_MAX) return DV_IPC_NS_ERR_NAME_TOO_LONG;

  uint8_t frame[TVX_MAX_FRAME];
  tvx_message reply;
  size_t len = tvx_encode_read(frame, name, name_len);
  tvx_deadline deadline = tvx_deadline_in(c->timeout_ms);
  if (transact(c, frame, len, TVX_READ | TVX_REPLY_FLAG, deadline, &reply) != 0) return lose(c);
  if (reply.status != TVX_STATUS_OK) return driver_status(c, reply.status);
  if (reply.value.len >= (size_t)size) return DV_IPC_NS_ERR_BUFFER_TOO_SMALL;
  if (reply.value.len > 0) memcpy(buf, reply.value.data, reply.value.len);
  buf[reply.value.len] = '\0';
  return DV_IPC_NS_OK;
}

EXPORT int32_t dv_ipc_ns_write_var(_IPC_NS_Client* c, const char* name, const char* value) {
  if (!c) return DV_IPC_NS_ERR_INVALID_ARGUMENT;
  if (c->lost) return DV_IPC_NS_LOST_CONNECTION;
  if (!name || !value) return DV_IPC_NS_ERR_INVALID_ARGUMENT;
  size_t name_len = strnlen(name, DV_IPC_NS_NAME_MAX + 1);
  if (name_len > DV_IPC_NS_NAME_MAX) return DV_IPC_NS_ERR_NAME_TOO_LONG;
  size_t value_len = strnlen(value, DV_IPC_NS_VALUE_MAX + 1);
  if (value_len > DV_IPC_NS_VALUE_MAX) return DV_IPC_NS_ERR_VALUE_TOO_LONG;

  uint8_t frame[TVX_MAX_FRAME];
  tvx_message reply;
  size_t len = tvx_encode_write(frame, name, name_len, value, value_len);
  tvx_deadline deadline = tvx_deadline_in(c->timeout_ms);
  if (transact(c, frame, len, TVX_WRITE | TVX_REPLY_FLAG, deadline, &reply) != 0) return lose(c);
  return driver_status(c, reply.status);
}

EXPORT void dv_ipc_ns_close(_IPC_NS_Client* c) {
  if (!c) return;
  if (c->fd >= 0) close(c->fd);
  free(c);
}
