#include "timeout_env.h"

#include <stdlib.h>

#include "DUVA_IPC_NS_API.h"

/* Digits only: strtol would also take spaces, a sign and trailing junk, and a
   typo would then pass unnoticed as some other timeout. */
static long parse_ms(const char* text) {
  if (!text || !*text) return -1;
  long ms = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    ms = ms * 10 + (*p - '0');
    if (ms > TVX_TIMEOUT_MAX_MS) return -1;
  }
  return ms;
}

int tvx_timeout_from_env(void) {
  long ms = parse_ms(getenv(DV_IPC_NS_TIMEOUT_ENV));
  return ms >= 1 ? (int)ms : DV_IPC_NS_DEFAULT_TIMEOUT_MS;
}
