/*
 * The name-service client: one blocking Unix-domain stream socket per client,
 * one request and one reply per call. Every wait is bounded by the client's
 * timeout through SO_SNDTIMEO/SO_RCVTIMEO; a call that has to wait more than
 * once shrinks them to what is left of its deadline. Any I/O failure kills the
 * client for good, as hiredis does: a half-read reply cannot be resynchronised.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "DUVA_IPC_NS_API.h"
#include "wire.h"

#define EXPORT __attribute__((visibility("default")))
#define TIMEOUT_MAX_MS 3600000L

struct _IPC_NS_Client {
  int fd;
  int lost;
  int timeout_ms;
  int timeouts_shrunk; /* the socket's timeouts are below timeout_ms */
};

static int timeout_from_env(void) {
  const char* text = getenv(DV_IPC_NS_TIMEOUT_ENV);
  if (!text || !*text) return DV_IPC_NS_DEFAULT_TIMEOUT_MS;
  char* end = NULL;
  errno = 0;
  long ms = strtol(text, &end, 10);
  if (errno || *end || ms < 1 || ms > TIMEOUT_MAX_MS) return DV_IPC_NS_DEFAULT_TIMEOUT_MS;
  return (int)ms;
}

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int set_socket_timeouts(int fd, int64_t ms) {
  struct timeval tv = {(time_t)(ms / 1000), (suseconds_t)((ms % 1000) * 1000)};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return -1;
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

/* Before waiting again within one call: 0 while time is left, -1 when the
   deadline has passed. */
static int shrink_to_deadline(_IPC_NS_Client* c, int64_t deadline) {
  int64_t left = deadline - now_ms();
  if (left <= 0) return -1;
  c->timeouts_shrunk = 1;
  return set_socket_timeouts(c->fd, left);
}

static int32_t lose(_IPC_NS_Client* c) {
  c->lost = 1;
  return DV_IPC_NS_LOST_CONNECTION;
}

static int send_all(_IPC_NS_Client* c, const uint8_t* data, size_t len, int64_t deadline) {
  while (len > 0) {
    ssize_t n = send(c->fd, data, len, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      len -= (size_t)n;
      if (len > 0 && shrink_to_deadline(c, deadline) != 0) return -1;
    } else if (n < 0 && errno == EINTR) {
      if (shrink_to_deadline(c, deadline) != 0) return -1;
    } else {
      return -1; /* EPIPE, ECONNRESET, or EAGAIN from the send timeout */
    }
  }
  return 0;
}

/* Receives exactly one frame into `buf` (TVX_MAX_FRAME bytes) and returns its
   body length, or -1. Bytes beyond the frame are a protocol violation, since
   the peer answers only what was asked. */
static long recv_frame(_IPC_NS_Client* c, uint8_t* buf, int64_t deadline) {
  size_t have = 0, want = TVX_HEADER_SIZE;
  for (;;) {
    ssize_t n = recv(c->fd, buf + have, TVX_MAX_FRAME - have, 0);
    if (n > 0) {
      have += (size_t)n;
      if (want == TVX_HEADER_SIZE && have >= TVX_HEADER_SIZE) {
        uint32_t body = tvx_body_length(buf);
        if (body == 0 || body > TVX_MAX_BODY) return -1;
        want = TVX_HEADER_SIZE + body;
      }
      if (have > want && want > TVX_HEADER_SIZE) return -1;
      if (have == want && want > TVX_HEADER_SIZE) return (long)(want - TVX_HEADER_SIZE);
      if (shrink_to_deadline(c, deadline) != 0) return -1;
    } else if (n < 0 && errno == EINTR) {
      if (shrink_to_deadline(c, deadline) != 0) return -1;
    } else {
      return -1; /* closed by the peer, reset, or EAGAIN from the receive timeout */
    }
  }
}

/* Sends one frame and decodes its reply; `buf` is reused for the reply, which
   the decoded message then points into. */
static int transact(_IPC_NS_Client* c, uint8_t* buf, size_t frame_len, uint8_t reply_kind,
                    tvx_message* reply) {
  if (c->timeouts_shrunk) {
    if (set_socket_timeouts(c->fd, c->timeout_ms) != 0) return -1;
    c->timeouts_shrunk = 0;
  }
  int64_t deadline = now_ms() + c->timeout_ms;
  if (send_all(c, buf, frame_len, deadline) != 0) return -1;
  long body = recv_frame(c, buf, deadline);
  if (body < 0) return -1;
  if (tvx_decode_reply(buf + TVX_HEADER_SIZE, (size_t)body, reply) != 0) return -1;
  return reply->kind == reply_kind ? 0 : -1;
}

static int connect_path(int fd, const char* path, size_t len) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, len);
  for (int tries = 0; tries < 100; tries++) {
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0) return 0;
    if (errno == EISCONN) return 0; /* an interrupted connect that completed */
    if (errno != EINTR) return -1;
  }
  return -1;
}

static int greet(_IPC_NS_Client* c) {
  uint8_t buf[TVX_MAX_FRAME];
  tvx_message reply;
  size_t len = tvx_encode_hello(buf, TVX_PROTOCOL_VERSION);
  if (transact(c, buf, len, TVX_HELLO | TVX_REPLY_FLAG, &reply) != 0) return -1;
  return (reply.status == DV_IPC_NS_OK && reply.version == TVX_PROTOCOL_VERSION) ? 0 : -1;
}

EXPORT _IPC_NS_Client* dv_ipc_ns_open_path(const char* path) {
  if (!path) return NULL;
  size_t len = strnlen(path, sizeof(((struct sockaddr_un*)0)->sun_path));
  if (len == 0 || len >= sizeof(((struct sockaddr_un*)0)->sun_path)) return NULL;

  _IPC_NS_Client* c = calloc(1, sizeof *c);
  if (!c) return NULL;
  c->timeout_ms = timeout_from_env();
  c->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    free(c);
    return NULL;
  }
  if (set_socket_timeouts(c->fd, c->timeout_ms) != 0 || connect_path(c->fd, path, len) != 0 ||
      greet(c) != 0) {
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
  if (transact(c, frame, len, TVX_READ | TVX_REPLY_FLAG, &reply) != 0) return lose(c);
  if (reply.status != DV_IPC_NS_OK) return driver_status(c, reply.status);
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
  if (transact(c, frame, len, TVX_WRITE | TVX_REPLY_FLAG, &reply) != 0) return lose(c);
  return driver_status(c, reply.status);
}

EXPORT void dv_ipc_ns_close(_IPC_NS_Client* c) {
  if (!c) return;
  if (c->fd >= 0) close(c->fd);
  free(c);
}
