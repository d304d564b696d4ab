/*
 * Preloaded into a test's Node process: every malloc, calloc or realloc above
 * FAIL_MALLOC_OVER bytes fails, so that running out of memory inside the
 * addon can be provoked with one large string.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* p, size_t size);

static int too_big(size_t size) {
  const char* limit = getenv("FAIL_MALLOC_OVER");
  if (!limit || size <= (size_t)strtoull(limit, NULL, 10)) return 0;
  errno = ENOMEM;
  return 1;
}

__attribute__((visibility("default"))) void* malloc(size_t size) {
  return too_big(size) ? NULL : __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
  return (size && n > (size_t)-1 / size) || too_big(n * size) ? NULL : __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
  return too_big(size) ? NULL : __libc_realloc(p, size);
}
