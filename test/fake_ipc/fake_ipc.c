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
 * and, for the tests of calls made from other threads:
 *   FAKE_IPC_TRACE      file to which "begin OP ID TID" and "end OP ID TID" are
 *                       appended around every call (OP open, read, write,
 *                       close; ID 0 for an open that has not returned yet)
 *   FAKE_IPC_BLOCK_ON   a name (read, write) or path (open) whose calls block
 *   FAKE_IPC_BLOCK_MS   for this long; without it, until FAKE_IPC_RELEASE
 *                       names a file that exists (at most 60 s either way)
 * Everything is read when a call begins, never while it blocks, so a test may
 * change the environment while a call is stuck.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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
static pthread_mutex_t store_lock = PTHREAD_MUTEX_INITIALIZER;

#define BLOCK_LIMIT_MS 60000
#define PATH_MAX_LEN 4096

/* What a call needs of the environment, copied when it begins. */
struct script {
  char trace[PATH_MAX_LEN];
  char release[PATH_MAX_LEN];
  long block_ms; /* -1: until the release file exists; 0: no block */
};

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

static void copy_env(char* to, const char* name) {
  const char* v = getenv(name);
  snprintf(to, PATH_MAX_LEN, "%s", v ? v : "");
}

static struct script read_script(const char* subject) {
  struct script sc;
  copy_env(sc.trace, "FAKE_IPC_TRACE");
  copy_env(sc.release, "FAKE_IPC_RELEASE");
  const char* on = getenv("FAKE_IPC_BLOCK_ON");
  const char* ms = getenv("FAKE_IPC_BLOCK_MS");
  sc.block_ms = 0;
  if (on && *on && subject && strcmp(on, subject) == 0) sc.block_ms = ms && *ms ? atol(ms) : -1;
  if (sc.block_ms > BLOCK_LIMIT_MS) sc.block_ms = BLOCK_LIMIT_MS;
  return sc;
}

static void trace(const struct script* sc, const char* what, const char* op, int id) {
  if (!sc->trace[0]) return;
  char line[128];
  int n = snprintf(line, sizeof line, "%s %s %d %ld\n", what, op, id, (long)syscall(SYS_gettid));
  FILE* f = fopen(sc->trace, "a");
  if (!f) return;
  fwrite(line, 1, (size_t)n, f);
  fclose(f);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

static void block(const struct script* sc) {
  if (sc->block_ms > 0) sleep_ms(sc->block_ms);
  if (sc->block_ms >= 0) return;
  for (long waited = 0; waited < BLOCK_LIMIT_MS; waited += 5) {
    if (sc->release[0] && access(sc->release, F_OK) == 0) return;
    sleep_ms(5);
  }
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
  struct script sc = read_script(path);
  trace(&sc, "begin", "open", 0);
  log_call("open", 0, -1, path, NULL);
  int fail = flag("FAKE_IPC_OPEN_FAIL");
  block(&sc);
  _IPC_NS_Client* c = fail ? NULL : malloc(sizeof *c);
  if (c) {
    pthread_mutex_lock(&store_lock);
    c->id = next_id++;
    pthread_mutex_unlock(&store_lock);
  }
  trace(&sc, "end", "open", c ? c->id : 0);
  return c;
}

static int32_t read_from_store(char* buf, int32_t size, const char* name, int no_nul) {
  if (no_nul) {
    memset(buf, 'x', (size_t)size);
    return DV_IPC_NS_OK;
  }
  int slot = find(name, 0);
  if (!name[0] || slot < 0) return DV_IPC_NS_ERR_NOT_FOUND;
  if (strlen(store[slot].value) >= (size_t)size) return DV_IPC_NS_ERR_BUFFER_TOO_SMALL;
  strcpy(buf, store[slot].value);
  return DV_IPC_NS_OK;
}

static int32_t write_to_store(const char* name, const char* value) {
  if (!name[0]) return DV_IPC_NS_ERR_INVALID_NAME;
  if (strlen(name) > DV_IPC_NS_NAME_MAX) return DV_IPC_NS_ERR_NAME_TOO_LONG;
  if (strlen(value) > DV_IPC_NS_VALUE_MAX) return DV_IPC_NS_ERR_VALUE_TOO_LONG;
  int slot = find(name, 1);
  if (slot < 0) return DV_IPC_NS_ERR_STORE_FULL;
  strcpy(store[slot].name, name);
  strcpy(store[slot].value, value);
  return DV_IPC_NS_OK;
}

EXPORT int32_t dv_ipc_ns_read_var(_IPC_NS_Client* c, char* buf, int32_t size, const char* name) {
  struct script sc = read_script(name);
  trace(&sc, "begin", "read", c->id);
  log_call("read", c->id, size, name, NULL);
  int32_t status = forced_status();
  int no_nul = flag("FAKE_IPC_NO_NUL");
  block(&sc);
  if (!status) {
    pthread_mutex_lock(&store_lock);
    status = read_from_store(buf, size, name, no_nul);
    pthread_mutex_unlock(&store_lock);
  }
  trace(&sc, "end", "read", c->id);
  return status;
}

EXPORT int32_t dv_ipc_ns_write_var(_IPC_NS_Client* c, const char* name, const char* value) {
  struct script sc = read_script(name);
  trace(&sc, "begin", "write", c->id);
  log_call("write", c->id, -1, name, value);
  int32_t status = forced_status();
  block(&sc);
  if (!status) {
    pthread_mutex_lock(&store_lock);
    status = write_to_store(name, value);
    pthread_mutex_unlock(&store_lock);
  }
  trace(&sc, "end", "write", c->id);
  return status;
}

EXPORT void dv_ipc_ns_close(_IPC_NS_Client* c) {
  if (!c) return;
  struct script sc = read_script(NULL);
  trace(&sc, "begin", "close", c->id);
  log_call("close", c->id, -1, NULL, NULL);
  trace(&sc, "end", "close", c->id);
  free(c);
}
