/*
 * The floor's server: a single-threaded epoll server over an AF_UNIX stream
 * socket that answers every frame at once with a fixed reply of the same size
 * as tarvexd's, and does nothing else: no store, no checks. What tarvexd costs
 * beyond it is the daemon's own work.
 *
 *   floor_server SOCKET
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bench_frames.h"
#include "wire.h"

#define MAX_CLIENTS 4096

typedef struct {
  size_t have;
  uint8_t in[TVX_MAX_FRAME];
} conn;

static conn* conns[MAX_CLIENTS + 64];

static int listen_on(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  unlink(path);
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 1024) != 0) {
    perror("floor_server");
    exit(1);
  }
  return fd;
}

/* Answers every whole frame in the buffer; -1 drops the connection. */
static int serve(int fd, conn* c, const bench_frames* f) {
  ssize_t n = recv(fd, c->in + c->have, sizeof c->in - c->have, 0);
  if (n <= 0) return n < 0 && errno == EAGAIN ? 0 : -1;
  c->have += (size_t)n;
  size_t off = 0;
  while (c->have - off >= TVX_HEADER_SIZE) {
    size_t len = TVX_HEADER_SIZE + tvx_body_length(c->in + off);
    if (len > sizeof c->in) return -1;
    if (c->have - off < len) break;
    const bench_frame* reply = bench_reply_for(f, c->in[off + TVX_HEADER_SIZE]);
    if (send(fd, reply->bytes, reply->len, MSG_NOSIGNAL) != (ssize_t)reply->len) return -1;
    off += len;
  }
  memmove(c->in, c->in + off, c->have - off);
  c->have -= off;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_server SOCKET\n");
    return 2;
  }
  bench_frames frames;
  bench_make_frames(&frames);
  int lfd = listen_on(argv[1]);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  printf("floor_server: listening on %s\n", argv[1]);
  fflush(stdout);
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        int cfd;
        while ((cfd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if (cfd >= MAX_CLIENTS + 64) {
            close(cfd);
            continue;
          }
          conns[cfd] = calloc(1, sizeof(conn));
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = cfd};
          epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
        }
      } else if (serve(fd, conns[fd], &frames) != 0) {
        free(conns[fd]);
        conns[fd] = NULL;
        close(fd);
      }
    }
  }
}
