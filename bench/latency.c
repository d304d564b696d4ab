/*
 * Sequential round trips from one client, each timed on its own; prints one
 * JSON line per operation with the median and the 99th percentile.
 *
 *   latency raw SOCKET N   the floor's client: a read's request and reply as
 *                          raw bytes, one send and one receive per round trip
 *   latency lib SOCKET N   dv_ipc_ns_read_var and dv_ipc_ns_write_var
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "DUVA_IPC_NS_API.h"
#include "bench_frames.h"
#include "wire.h"

#define WARMUP 20000

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int by_value(const void* a, const void* b) {
  int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return (x > y) - (x < y);
}

static void report(const char* mode, const char* op, int64_t* samples, long n) {
  qsort(samples, (size_t)n, sizeof *samples, by_value);
  printf("{\"mode\":\"%s\",\"op\":\"%s\",\"n\":%ld,\"median_ns\":%lld,\"p99_ns\":%lld}\n", mode, op,
         n, (long long)samples[n / 2], (long long)samples[n * 99 / 100]);
}

/* One blocking round trip of raw bytes: a whole reply of `want` bytes. */
static int raw_round_trip(int fd, const bench_frame* req, size_t want) {
  uint8_t buf[TVX_MAX_FRAME];
  if (send(fd, req->bytes, req->len, MSG_NOSIGNAL) != (ssize_t)req->len) return -1;
  size_t have = 0;
  while (have < want) {
    ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
    if (n <= 0) return -1;
    have += (size_t)n;
  }
  return 0;
}

static int raw_connect(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  return connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0 ? fd : -1;
}

static int run_raw(const char* path, long n, int64_t* samples) {
  bench_frames f;
  bench_make_frames(&f);
  int fd = raw_connect(path);
  if (fd < 0 || raw_round_trip(fd, &f.hello, f.hello_reply.len) != 0) return 1;
  for (long i = 0; i < WARMUP + n; i++) {
    int64_t t0 = now_ns();
    if (raw_round_trip(fd, &f.read, f.read_reply.len) != 0) return 1;
    if (i >= WARMUP) samples[i - WARMUP] = now_ns() - t0;
  }
  report("raw", "read", samples, n);
  close(fd);
  return 0;
}

static int run_lib(const char* path, long n, int64_t* samples) {
  _IPC_NS_Client* c = dv_ipc_ns_open_path(path);
  if (!c || dv_ipc_ns_write_var(c, BENCH_NAME, BENCH_VALUE) != 0) return 1;
  char buf[50];
  for (long i = 0; i < WARMUP + n; i++) {
    int64_t t0 = now_ns();
    if (dv_ipc_ns_read_var(c, buf, sizeof buf, BENCH_NAME) != 0) return 1;
    if (i >= WARMUP) samples[i - WARMUP] = now_ns() - t0;
  }
  report("lib", "read", samples, n);
  for (long i = 0; i < WARMUP + n; i++) {
    int64_t t0 = now_ns();
    if (dv_ipc_ns_write_var(c, BENCH_NAME, BENCH_VALUE) != 0) return 1;
    if (i >= WARMUP) samples[i - WARMUP] = now_ns() - t0;
  }
  report("lib", "write", samples, n);
  dv_ipc_ns_close(c);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: latency raw|lib SOCKET N\n");
    return 2;
  }
  long n = atol(argv[3]);
  int64_t* samples = malloc(sizeof(int64_t) * (size_t)(n > 0 ? n : 1));
  if (n < 1 || !samples) return 2;
  int rc =
      strcmp(argv[1], "raw") == 0 ? run_raw(argv[2], n, samples) : run_lib(argv[2], n, samples);
  if (rc) fprintf(stderr, "latency: %s failed\n", argv[1]);
  free(samples);
  return rc;
}
