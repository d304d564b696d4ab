/*
 * Client of the tarvex driver's name service: named string variables behind a
 * Unix-domain socket.
 *
 * A client is opened on a socket path, used for any number of reads and
 * writes, and closed once. Every call blocks until the driver answers, for at
 * most the reply timeout (default 5000 ms) counted from the start of the call;
 * open spends it on connecting and the greeting together. Signals that
 * interrupt a call do not extend it. The environment variable
 * DV_IPC_NS_TIMEOUT_MS changes the timeout when it is plain decimal digits
 * with a value from 1 to 3600000 (milliseconds); anything else (empty, a sign,
 * spaces, "1e3", "0x10", a unit, 0, or too large a value) falls back to the
 * default without a word. It is read when a client is opened.
 *
 * Statuses: 0 is success, DV_IPC_NS_LOST_CONNECTION (0x80000000) means the
 * connection is gone (the driver closed or reset it, a reply was malformed, or
 * no reply came in time). Once a client has returned it, every later call on
 * that client returns it at once, without I/O; only dv_ipc_ns_close is left
 * to do. Every other failure has its own negative status, listed below, and
 * leaves the client usable.
 *
 * The library never raises SIGPIPE and keeps no global state: different
 * clients may be used from different threads at once, one client from one
 * thread at a time.
 */
#ifndef DUVA_IPC_NS_API_H
#define DUVA_IPC_NS_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _IPC_NS_Client _IPC_NS_Client;

#define DV_IPC_NS_OK 0
#define DV_IPC_NS_LOST_CONNECTION ((int32_t)(-2147483647 - 1))
/* NULL client, buffer or name, or a buffer size below 1. */
#define DV_IPC_NS_ERR_INVALID_ARGUMENT (-1)
/* The driver holds no variable of that name. */
#define DV_IPC_NS_ERR_NOT_FOUND (-2)
/* The driver refuses the name: it is empty or holds a NUL byte. */
#define DV_IPC_NS_ERR_INVALID_NAME (-3)
/* The name is longer than DV_IPC_NS_NAME_MAX bytes; nothing was sent. */
#define DV_IPC_NS_ERR_NAME_TOO_LONG (-4)
/* The value is longer than DV_IPC_NS_VALUE_MAX bytes; nothing was sent. */
#define DV_IPC_NS_ERR_VALUE_TOO_LONG (-5)
/* The driver refuses the value: it holds a NUL byte. */
#define DV_IPC_NS_ERR_INVALID_VALUE (-6)
/* The value and its terminating NUL do not fit the caller's buffer; the
   buffer is left untouched. */
#define DV_IPC_NS_ERR_BUFFER_TOO_SMALL (-7)
/* The driver holds as many variables as it can; a new name is refused. */
#define DV_IPC_NS_ERR_STORE_FULL (-8)
/* The driver speaks another protocol version (seen only while opening). */
#define DV_IPC_NS_ERR_VERSION_MISMATCH (-9)

/* Longest name and value, in bytes, without the terminating NUL. */
#define DV_IPC_NS_NAME_MAX 255
#define DV_IPC_NS_VALUE_MAX 4095

#define DV_IPC_NS_TIMEOUT_ENV "DV_IPC_NS_TIMEOUT_MS"
#define DV_IPC_NS_DEFAULT_TIMEOUT_MS 5000

/* Connects to the driver at `path`. Returns NULL when no client could be
   opened: NULL, empty or too long a path, nothing listening, permission
   denied, another protocol, or no answer within the timeout. */
_IPC_NS_Client* dv_ipc_ns_open_path(const char* path);

/* Reads variable `name` into `buf` (`size` bytes). On 0, `buf` holds the value
   and its terminating NUL; no more than `size` bytes are ever written. */
int32_t dv_ipc_ns_read_var(_IPC_NS_Client* client, char* buf, int32_t size, const char* name);

/* Writes `value` to variable `name`, creating it when it does not exist. A 0
   means every later read, from any client, sees the new value. */
int32_t dv_ipc_ns_write_var(_IPC_NS_Client* client, const char* name, const char* value);

/* Closes the connection and frees the client. NULL is ignored. */
void dv_ipc_ns_close(_IPC_NS_Client* client);

#ifdef __cplusplus
}
#endif

#endif
