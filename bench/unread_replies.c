/*
 * The daemon's memory under clients that never read: CLIENTS connections,
 * each with a small receive buffer, send a hello and READS reads of the
 * largest value and then read nothing. Samples the resident size of the
 * daemon (by its PID) before, while they are connected (SECONDS) and after
 * they left (SECONDS again); prints one JSON line, sizes in bytes.
 *
 *   unread_replies SOCKET DAEMON_PID CLIENTS READS SECONDS
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "DUVA_IPC_NS_API.h"
#include "wire.h"

#define NAME "bench.largest"
#define SAMPLE_MS 50

static long rss_of(long pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%ld/status", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib < 0 ? -1 : kib * 1024;
}

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Connects (waiting up to 2 s for room in the daemon's backlog), then makes
   the socket non-blocking. */
static int connect_small(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 1024;  // the kernel's floor wins
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  struct timeval wait = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  int rc;
  while ((rc = connect(fd, (struct sockaddr*)&addr, sizeof addr)) != 0 && errno == EINTR) {
  }
  if (rc != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Samples for `seconds`, pushing out what is left of each client's requests
   meanwhile; returns the largest resident size seen. */
static long watch(long pid, double seconds, int* fds, size_t* sent, int clients,
                  const uint8_t* requests, size_t len) {
  long peak = rss_of(pid);
  double end = now_s() + seconds;
  while (now_s() < end) {
    for (int i = 0; i < clients; i++) {
      while (fds && fds[i] >= 0 && sent[i] < len) {
        ssize_t n = send(fds[i], requests + sent[i], len - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent[i] += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent[i] = len;  // dropped
          break;
        }
      }
    }
    poll(NULL, 0, SAMPLE_MS);
    long rss = rss_of(pid);
    if (rss > peak) peak = rss;
  }
  return peak;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: unread_replies SOCKET DAEMON_PID CLIENTS READS SECONDS\n");
    return 2;
  }
  const char* path = argv[1];
  long pid = atol(argv[2]);
  int clients = atoi(argv[3]);
  int reads = atoi(argv[4]);
  double seconds = atof(argv[5]);
  if (clients < 1 || clients > 100000 || reads < 1 || reads > 100000 || seconds <= 0) {
    fprintf(stderr, "unread_replies: CLIENTS and READS from 1 to 100000, SECONDS above 0\n");
    return 2;
  }
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < (rlim_t)clients + 64) {
    lim.rlim_cur = lim.rlim_max < (rlim_t)clients + 64 ? lim.rlim_max : (rlim_t)clients + 64;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  _IPC_NS_Client* c = dv_ipc_ns_open_path(path);
  char value[DV_IPC_NS_VALUE_MAX + 1];
  memset(value, 'v', DV_IPC_NS_VALUE_MAX);
  value[DV_IPC_NS_VALUE_MAX] = '\0';
  if (!c || dv_ipc_ns_write_var(c, NAME, value) != DV_IPC_NS_OK) {
    fprintf(stderr, "unread_replies: cannot write the variable\n");
    return 1;
  }
  dv_ipc_ns_close(c);

  uint8_t frame[TVX_MAX_FRAME];
  size_t hello_len = tvx_encode_hello(frame, TVX_PROTOCOL_VERSION);
  size_t one = tvx_encode_read(frame + hello_len, NAME, sizeof NAME - 1);
  size_t len = hello_len + one * (size_t)reads;
  uint8_t* requests = malloc(len);
  int* fds = malloc(sizeof *fds * (size_t)clients);
  size_t* sent = calloc((size_t)clients, sizeof *sent);
  if (!requests || !fds || !sent) return 1;
  memcpy(requests, frame, hello_len + one);
  for (int i = 1; i < reads; i++)
    memcpy(requests + hello_len + one * (size_t)i, frame + hello_len, one);

  long before = rss_of(pid);
  int connected = 0;
  for (int i = 0; i < clients; i++) {
    fds[i] = connect_small(path);
    if (fds[i] >= 0) connected++;
  }
  long peak = watch(pid, seconds, fds, sent, clients, requests, len);
  long loaded = rss_of(pid);
  for (int i = 0; i < clients; i++)
    if (fds[i] >= 0) close(fds[i]);
  long after_peak = watch(pid, seconds, NULL, sent, clients, requests, len);
  long after = rss_of(pid);
  if (after_peak > peak) peak = after_peak;
  printf(
      "{\"clients\":%d,\"connected\":%d,\"reads\":%d,\"rss_before\":%ld,\"rss_peak\":%ld,"
      "\"rss_loaded\":%ld,\"rss_after\":%ld}\n",
      clients, connected, reads, before, peak, loaded, after);
  free(requests);
  free(fds);
  free(sent);
  return before < 0 || after < 0 ? 1 : 0;
}
