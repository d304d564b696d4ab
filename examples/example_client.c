/* Reads and writes a few variables through the name-service library. */
#include <stdio.h>

#include "DUVA_IPC_NS_API.h"

/* Returns -1 only when the connection is lost; any other failed read is printed and counts as
   success. */
static int show(_IPC_NS_Client* c, const char* name) {
  char value[50];
  int32_t status = dv_ipc_ns_read_var(c, value, (int32_t)sizeof value, name);
  if (status != DV_IPC_NS_OK) {
    printf("read %s: status %d\n", name, (int)status);
    return status == DV_IPC_NS_LOST_CONNECTION ? -1 : 0;
  }
  printf("read %s = \"%s\"\n", name, value);
  return 0;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "/tmp/IPC_NS_Socket.uds";
  _IPC_NS_Client* c = dv_ipc_ns_open_path(path);
  if (!c) {
    fprintf(stderr, "cannot open a client on %s\n", path);
    return 1;
  }
  /* A lost connection in the first read skips the second, and || turns the -1 into 1. */
  int rc = show(c, "speed") || show(c, "mode");
  int32_t status = dv_ipc_ns_write_var(c, "speed", "42");
  printf("write speed = \"42\": status %d\n", (int)status);
  /* Reads the value back only if nothing has failed so far. */
  rc = rc || status != DV_IPC_NS_OK || show(c, "speed");
  dv_ipc_ns_close(c);
  return rc ? 1 : 0;
}
