/*
 * A scripted stand-in for libDUVA_IPC_NS_API.so, for the JavaScript tests that
 * check exactly which library calls the addon makes. It keeps a small store of
 * its own and is steered through the environment, read at every call:
 *   FAKE_IPC_LOG        file to which every call is appended, one line each:
 *                       "open PATH", "read ID SIZE NAME", "write ID NAME VALUE",
 *                       "close ID", strings in hex
 *   FAKE_IPC_OPEN_FAIL  "1": open returns NULL
 *   FAKE_IPC_LOSE       "1": reads and writes return 0x80000000
 *   FAKE_IPC_STATUS     a status that reads and writes return instead
 *   FAKE_IPC_NO_NUL     "1": a read fills the whole buffer, without a NUL
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "DUVA_IPC_NS_API.h"

#define EXPORT __attribute__((visibility("default")))
#define SLOTS 64

struct _IPC_NS_Client {
  int id;
};

static struct {
  char name[DV_IPC_NS_NAME_MAX + 1];
  char value[DV_IPC_NS_VALUE_MAX + 1];
} store[SLOTS];
static int next_id = 1;

static int flag(const char* name) {
  const char* v = getenv(name);
  return v && strcmp(v, "1") == 0;
}

static void put_hex(FILE* f, const char* s) {
  fputc(' ', f);
  if (!*s) fputc('-', f);
  for (; *s; s++) fprintf(f, "%02x", (unsigned char)*s);
}

static void log_call(const char* op, int id, int size, const char* a, const char* b) {
  const char* path = getenv("FAKE_IPC_LOG");
  FILE* f = path ? fopen(path, "a") : NULL;
  if (!f) return;
  fputs(op, f);
  if (id > 0) fprintf(f, " %d", id);
  if (size >= 0) fprintf(f, " %d", size);
  if (a) put_hex(f, a);
  if (b) put_hex(f, b);
  fputc('\n', f);
  fclose(f);
}

static int find(const char* name, int create) {
  for (int i = 0; i < SLOTS; i++)
    if (store[i].name[0] && strcmp(store[i].name, name) == 0) return i;
  if (!create) return -1;
  for (int i = 0; i < SLOTS; i++)
    if (!store[i].name[0]) return i;
  return -1;
}

/* The status the script forces on a read or a write, or 0 for none. */
static int32_t forced_status(void) {
  if (flag("FAKE_IPC_LOSE")) return DV_IPC_NS_LOST_CONNECTION;
  const char* s = getenv("FAKE_IPC_STATUS");
  return s && *s ? (int32_t)strtol(s, NULL, 0) : 0;
}

EXPORT _IPC_NS_Client* dv_ipc_ns_open_path(const char* path) {
  log_call("open", 0, -1, path, NULL);
  if (flag("FAKE_IPC_OPEN_FAIL")) return NULL;
  _IPC_NS_Client* c = malloc(sizeof *c);
  if (c) c->id = next_id++;
  return c;
}

EXPORT int32_t dv_ipc_ns_read_var(_IPC_NS_Client* c, char* buf, int32_t size, const char* name) {
  log_call("read", c->id, size, name, NULL);
  int32_t status = forced_status();
  if (status) return status;
  if (flag("FAKE_IPC_NO_NUL")) {
    memset(buf, 'x', (size_t)size);
    return DV_IPC_NS_OK;
  }
  int slot = find(name, 0);
  if (!name[0] || slot < 0) return DV_IPC_NS_ERR_NOT_FOUND;
  if (strlen(store[slot].value) >= (size_t)size) return DV_IPC_NS_ERR_BUFFER_TOO_SMALL;
  strcpy(buf, store[slot].value);
  return DV_IPC_NS_OK;
}

EXPORT int32_t dv_ipc_ns_write_var(_IPC_NS_Client* c, const char* name, const char* value) {
  log_call("write", c->id, -1, name, value);
  int32_t status = forced_status();
  if (status) return status;
  if (!name[0]) return DV_IPC_NS_ERR_INVALID_NAME;
  if (strlen(name) > DV_IPC_NS_NAME_MAX) return DV_IPC_NS_ERR_NAME_TOO_LONG;
  if (strlen(value) > DV_IPC_NS_VALUE_MAX) return DV_IPC_NS_ERR_VALUE_TOO_LONG;
  int slot = find(name, 1);
  if (slot < 0) return DV_IPC_NS_ERR_STORE_FULL;
  strcpy(store[slot].name, name);
  strcpy(store[slot].value, value);
  return DV_IPC_NS_OK;
}

EXPORT void dv_ipc_ns_close(_IPC_NS_Client* c) {
  if (!c) return;
  log_call("close", c->id, -1, NULL, NULL);
  free(c);
}
