/* Writes COUNT variables through the library, for the daemon's memory figure.
 *
 *   fill SOCKET COUNT
 */
#include <stdio.h>
#include <stdlib.h>

#include "DUVA_IPC_NS_API.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fill SOCKET COUNT\n");
    return 2;
  }
  _IPC_NS_Client* c = dv_ipc_ns_open_path(argv[1]);
  if (!c) return 1;
  long count = atol(argv[2]);
  char name[32], value[32];
  for (long i = 0; i < count; i++) {
    snprintf(name, sizeof name, "variable.%ld", i);
    snprintf(value, sizeof value, "value-%ld", i * 31);
    if (dv_ipc_ns_write_var(c, name, value) != 0) return 1;
  }
  dv_ipc_ns_close(c);
  return 0;
}
