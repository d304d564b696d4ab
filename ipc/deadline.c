#define _GNU_SOURCE
#include "deadline.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>

#define NS_PER_MS 1000000LL

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 * NS_PER_MS + ts.tv_nsec;
}

tvx_deadline tvx_deadline_in(int ms) {
  return now_ns() + (int64_t)ms * NS_PER_MS;
}

int tvx_ms_left(tvx_deadline deadline) {
  int64_t left = deadline - now_ns();
  if (left <= 0) return 0;
  int64_t ms = (left + NS_PER_MS - 1) / NS_PER_MS;
  return ms > INT_MAX ? INT_MAX : (int)ms;
}

int tvx_wait_fd(int fd, short events, tvx_deadline deadline) {
  for (;;) {
    int left = tvx_ms_left(deadline);
    if (left == 0) return -1;
    struct pollfd p = {fd, events, 0};
    int ready = poll(&p, 1, left);
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

/* Bounds the next blocking connect: it gives up with EAGAIN after `ms`. */
static int set_send_timeout(int fd, int ms) {
  struct timeval tv = {(time_t)(ms / 1000), (suseconds_t)((ms % 1000) * 1000)};
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

/* A connect that goes on in the background: wait for its outcome. */
static int await_connect(int fd, tvx_deadline deadline) {
  if (tvx_wait_fd(fd, POLLOUT, deadline) != 0) return -1;
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return -1;
  return 0;
}

int tvx_connect_by(int fd, const struct sockaddr* addr, socklen_t len, tvx_deadline deadline) {
  for (;;) {
    int left = tvx_ms_left(deadline);
    if (left == 0) return -1;
    /* Each try waits only for what is left; a fresh full timeout per signal
       would let a steady stream of signals hold the caller for ever. */
    if (set_send_timeout(fd, left) != 0) return -1;
    if (connect(fd, addr, len) == 0) return 0;
    switch (errno) {
      case EISCONN: /* an interrupted try completed after all */
        return 0;
      case EINTR:
      case EAGAIN: /* the listener's backlog stayed full: try again while time is left */
        continue;
      case EALREADY:
      case EINPROGRESS:
        if (await_connect(fd, deadline) != 0) return -1;
        continue; /* the next connect says EISCONN */
      default:
        return -1;
    }
  }
}
