/*
 * A scripted stand-in for libDUVA_IPC_NS_API.so, for the JavaScript tests that
 * check exactly which library calls the addon makes. It keeps a small store of
 * its own and is steered through the environment (or a script file, below),
 * read at every call:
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
 *   FAKE_IPC_SCRIPT     a file of KEY=VALUE lines, each of which takes the
 *                       place of that variable (all but FAKE_IPC_LOG): a test
 *                       replaces it whole while calls run on other threads,
 *                       where changing the environment would race with getenv
 * Everything is read when a call begins, before its "begin" is traced, and
 * never while it blocks: a test that has seen a call begin may change the
 * script, and only later calls see the change.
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

#define SCRIPT_MAX 16384

/* What a call needs of its script, copied when it begins. */
struct script {
  char log[PATH_MAX_LEN];
  char trace[PATH_MAX_LEN];
  char release[PATH_MAX_LEN];
  long block_ms; /* -1: until the release file exists; 0: no block */
  int open_fail;
  int no_nul;
  int32_t status; /* forced on a read or a write; 0 for none */
};

/* The text of the script file, "" without one; NULL when out of memory. On
   the heap: a request thread's stack is small. */
static char* read_script_file(void) {
  char* text = malloc(SCRIPT_MAX);
  if (!text) return NULL;
  text[0] = '\0';
  const char* path = getenv("FAKE_IPC_SCRIPT");
  FILE* f = path && *path ? fopen(path, "r") : NULL;
  if (!f) return text;
  size_t n = fread(text, 1, SCRIPT_MAX - 1, f);
  text[n] = '\0';
  fclose(f);
  return text;
}

/* NAME's value, from the script file's line NAME=VALUE or else the
   environment, copied into `to` (`size` bytes); "" when neither has it. */
static void setting(const char* text, const char* name, char* to, size_t size) {
  size_t len = strlen(name);
  for (const char* line = text; *line;) {
    const char* eol = strchr(line, '\n');
    size_t line_len = eol ? (size_t)(eol - line) : strlen(line);
    if (line_len > len && strncmp(line, name, len) == 0 && line[len] == '=') {
      snprintf(to, size, "%.*s", (int)(line_len - len - 1), line + len + 1);
      return;
    }
    line += line_len + (eol ? 1 : 0);
  }
  const char* v = getenv(name);
  snprintf(to, size, "%s", v ? v : "");
}

static struct script read_script(const char* subject) {
  char on[PATH_MAX_LEN], ms[32], flag[32];
  struct script sc;
  char* text = read_script_file();
  if (!text) abort();
  const char* log = getenv("FAKE_IPC_LOG");
  snprintf(sc.log, sizeof sc.log, "%s", log ? log : "");
  setting(text, "FAKE_IPC_TRACE", sc.trace, sizeof sc.trace);
  setting(text, "FAKE_IPC_RELEASE", sc.release, sizeof sc.release);
  setting(text, "FAKE_IPC_BLOCK_ON", on, sizeof on);
  setting(text, "FAKE_IPC_BLOCK_MS", ms, sizeof ms);
  sc.block_ms = 0;
  if (*on && subject && strcmp(on, subject) == 0) sc.block_ms = *ms ? atol(ms) : -1;
  if (sc.block_ms > BLOCK_LIMIT_MS) sc.block_ms = BLOCK_LIMIT_MS;
  setting(text, "FAKE_IPC_OPEN_FAIL", flag, sizeof flag);
  sc.open_fail = strcmp(flag, "1") == 0;
  setting(text, "FAKE_IPC_NO_NUL", flag, sizeof flag);
  sc.no_nul = strcmp(flag, "1") == 0;
  setting(text, "FAKE_IPC_LOSE", flag, sizeof flag);
  if (strcmp(flag, "1") == 0) {
    sc.status = DV_IPC_NS_LOST_CONNECTION;
  } else {
    setting(text, "FAKE_IPC_STATUS", flag, sizeof flag);
    sc.status = *flag ? (int32_t)strtol(flag, NULL, 0) : 0;
  }
  free(text);
  return sc;
}

static void put_hex(FILE* f, const char* s) {
  fputc(' ', f);
  if (!*s) fputc('-', f);
  for (; *s; s++) fprintf(f, "%02x", (unsigned char)*s);
}

static void log_call(const struct script* sc, const char* op, int id, int size, const char* a,
                     const char* b) {
  FILE* f = sc->log[0] ? fopen(sc->log, "a") : NULL;
  if (!f) return;
  fputs(op, f);
  if (id > 0) fprintf(f, " %d", id);
  if (size >= 0) fprintf(f, " %d", size);
  if (a) put_hex(f, a);
  if (b) put_hex(f, b);
  fputc('\n', f);
  fclose(f);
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

EXPORT _IPC_NS_Client* dv_ipc_ns_open_path(const char* path) {
  struct script sc = read_script(path);
  log_call(&sc, "open", 0, -1, path, NULL);
  trace(&sc, "begin", "open", 0);
  block(&sc);
  _IPC_NS_Client* c = sc.open_fail ? NULL : malloc(sizeof *c);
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
  log_call(&sc, "read", c->id, size, name, NULL);
  trace(&sc, "begin", "read", c->id);
  int32_t status = sc.status;
  block(&sc);
  if (!status) {
    pthread_mutex_lock(&store_lock);
    status = read_from_store(buf, size, name, sc.no_nul);
    pthread_mutex_unlock(&store_lock);
  }
  trace(&sc, "end", "read", c->id);
  return status;
}

EXPORT int32_t dv_ipc_ns_write_var(_IPC_NS_Client* c, const char* name, const char* value) {
  struct script sc = read_script(name);
  log_call(&sc, "write", c->id, -1, name, value);
  trace(&sc, "begin", "write", c->id);
  int32_t status = sc.status;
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
  log_call(&sc, "close", c->id, -1, NULL, NULL);
  trace(&sc, "begin", "close", c->id);
  trace(&sc, "end", "close", c->id);
  free(c);
}
