/*
 * Throughput: CLIENTS threads, each with its own client of the library, each
 * making sequential reads for SECONDS; prints the aggregate operations per
 * second as one JSON line.
 *
 *   load SOCKET CLIENTS SECONDS
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "DUVA_IPC_NS_API.h"
#include "bench_frames.h"

/* `go` holds the threads until every client is open; `stop_flag` ends the run. */
static atomic_int go, stop_flag;
static const char* socket_path;

typedef struct {
  pthread_t thread;
  _IPC_NS_Client* client;
  /* Written by the worker's own thread alone and read after pthread_join, so it needs no atomic. */
  long ops;
  int failed;
} worker;

static void* work(void* arg) {
  worker* w = arg;
  char buf[50];
  /* Spins instead of sleeping, so that the threads start reading as soon as `go` is set. */
  while (!atomic_load(&go)) {
  }
  /* Relaxed is enough: the flag guards no other data, and the counts reach main through
     pthread_join. */
  while (!atomic_load_explicit(&stop_flag, memory_order_relaxed)) {
    if (dv_ipc_ns_read_var(w->client, buf, sizeof buf, BENCH_NAME) != 0) {
      w->failed = 1;
      break;
    }
    w->ops++;
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: load SOCKET CLIENTS SECONDS\n");
    return 2;
  }
  socket_path = argv[1];
  int clients = atoi(argv[2]);
  double seconds = atof(argv[3]);
  worker* w = calloc((size_t)clients, sizeof *w);
  for (int i = 0; i < clients; i++) {
    w[i].client = dv_ipc_ns_open_path(socket_path);
    /* The first client writes the variable before any thread exists, so no read can come ahead of
       it. */
    if (!w[i].client || (i == 0 && dv_ipc_ns_write_var(w[i].client, BENCH_NAME, BENCH_VALUE))) {
      fprintf(stderr, "load: client %d could not open\n", i);
      return 1;
    }
    pthread_create(&w[i].thread, NULL, work, &w[i]);
  }
  /* Splits the seconds: 2.5 becomes 2 s and 500000000 ns. */
  struct timespec t0, t1, pause = {(time_t)seconds, (long)((seconds - (long)seconds) * 1e9)};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  atomic_store(&go, 1);
  nanosleep(&pause, NULL);
  atomic_store(&stop_flag, 1);
  /* Taken before the joins, so waiting for threads is not timed; a read still under way is
     counted. */
  clock_gettime(CLOCK_MONOTONIC, &t1);
  long total = 0;
  int failed = 0;
  for (int i = 0; i < clients; i++) {
    pthread_join(w[i].thread, NULL);
    total += w[i].ops;
    failed |= w[i].failed;
    dv_ipc_ns_close(w[i].client);
  }
  double elapsed = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  printf("{\"clients\":%d,\"ops\":%ld,\"ops_per_s\":%.0f,\"failed\":%d}\n", clients, total,
         (double)total / elapsed, failed);
  return failed;
}
