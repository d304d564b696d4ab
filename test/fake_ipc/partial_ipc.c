/*
 * A libDUVA_IPC_NS_API.so that lacks one of the four functions: the one
 * named by LACKS (built once for each; LACKS_complete lacks none). The others
 * work without a driver: open always gives a client, a read finds "1", a
 * write is taken.
 */
#include <string.h>

#include "DUVA_IPC_NS_API.h"

#define EXPORT __attribute__((visibility("default")))
#define LACKS_open_path 1
#define LACKS_read_var 2
#define LACKS_write_var 3
#define LACKS_close 4
#define LACKS_complete 5

struct _IPC_NS_Client {
  int unused;
};

#if LACKS != LACKS_open_path
static _IPC_NS_Client the_client;

EXPORT _IPC_NS_Client* dv_ipc_ns_open_path(const char* path) {
  return path ? &the_client : NULL;
}
#endif

#if LACKS != LACKS_read_var
EXPORT int32_t dv_ipc_ns_read_var(_IPC_NS_Client* c, char* buf, int32_t size, const char* name) {
  if (!c || !buf || size < 2 || !name) return DV_IPC_NS_ERR_INVALID_ARGUMENT;
  strcpy(buf, "1");
  return DV_IPC_NS_OK;
}
#endif

#if LACKS != LACKS_write_var
EXPORT int32_t dv_ipc_ns_write_var(_IPC_NS_Client* c, const char* name, const char* value) {
  return c && name && value ? DV_IPC_NS_OK : DV_IPC_NS_ERR_INVALID_ARGUMENT;
}
#endif

#if LACKS != LACKS_close
EXPORT void dv_ipc_ns_close(_IPC_NS_Client* c) {
  (void)c;
}
#endif
