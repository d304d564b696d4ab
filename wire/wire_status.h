/*
 * Statuses a reply carries and the limits on what a frame may hold: the
 * protocol's own, so the daemon needs nothing of the client library. The
 * library passes these statuses through unchanged and adds its own (-1, -7
 * and 0x80000000), which never travel on the wire.
 */
#ifndef TVX_WIRE_STATUS_H
#define TVX_WIRE_STATUS_H

#define TVX_STATUS_OK 0
/* No variable of that name. */
#define TVX_STATUS_NOT_FOUND (-2)
/* The name is empty or holds a NUL byte. */
#define TVX_STATUS_INVALID_NAME (-3)
/* The name is longer than TVX_NAME_MAX bytes. */
#define TVX_STATUS_NAME_TOO_LONG (-4)
/* The value is longer than TVX_VALUE_MAX bytes. */
#define TVX_STATUS_VALUE_TOO_LONG (-5)
/* The value holds a NUL byte. */
#define TVX_STATUS_INVALID_VALUE (-6)
/* The daemon holds as many variables as it can; a new name is refused. */
#define TVX_STATUS_STORE_FULL (-8)
/* A hello of another protocol version. */
#define TVX_STATUS_VERSION_MISMATCH (-9)

/* Longest name and value, in bytes. */
#define TVX_NAME_MAX 255
#define TVX_VALUE_MAX 4095

#endif
