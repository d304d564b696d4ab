/*
 * Waiting against one deadline: every wait of a call gets what is left of the
 * call's time, so interruptions by signals never add up to more.
 */
#ifndef TVX_DEADLINE_H
#define TVX_DEADLINE_H

#include <stdint.h>
#include <sys/socket.h>

/* A point on the monotonic clock, in nanoseconds. */
typedef int64_t tvx_deadline;

tvx_deadline tvx_deadline_in(int ms);
/* Whole milliseconds left, rounded up; 0 once the deadline has passed. */
int tvx_ms_left(tvx_deadline deadline);
/* 0 when `fd` is ready for `events` (or has an error to report), -1 when the
   deadline passed first or poll failed. */
int tvx_wait_fd(int fd, short events, tvx_deadline deadline);
/* Connects the blocking socket `fd`, retrying after signals for what is left
   of the deadline; 0 when connected. */
int tvx_connect_by(int fd, const struct sockaddr* addr, socklen_t len, tvx_deadline deadline);

#endif
