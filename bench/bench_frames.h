/* The frames the benchmarks exchange: the same request and reply as a read
   (or a write) of the benchmark variable through the library. */
#ifndef BENCH_FRAMES_H
#define BENCH_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#include "wire.h"

/* sizeof on these literals counts the closing NUL, 12 for the 11 characters of "bench.speed",
   hence the "- 1" below. A char pointer in their place would give the pointer's size. */
#define BENCH_NAME "bench.speed"
#define BENCH_VALUE "1234567890"

typedef struct {
  size_t len;
  /* The encoders get only the start of this array, not its size, so a longer name or value must be
     checked against 64 by hand. */
  uint8_t bytes[64];
} bench_frame;

typedef struct {
  bench_frame hello, hello_reply, read, read_reply, write, write_reply;
} bench_frames;

static inline void bench_make_frames(bench_frames* f) {
  const char* n = BENCH_NAME;
  const char* v = BENCH_VALUE;
  f->hello.len = tvx_encode_hello(f->hello.bytes, TVX_PROTOCOL_VERSION);
  f->hello_reply.len =
      tvx_encode_hello_reply(f->hello_reply.bytes, TVX_PROTOCOL_VERSION, TVX_STATUS_OK);
  f->read.len = tvx_encode_read(f->read.bytes, n, sizeof BENCH_NAME - 1);
  f->read_reply.len =
      tvx_encode_read_reply(f->read_reply.bytes, (const uint8_t*)v, sizeof BENCH_VALUE - 1);
  f->write.len =
      tvx_encode_write(f->write.bytes, n, sizeof BENCH_NAME - 1, v, sizeof BENCH_VALUE - 1);
  f->write_reply.len = tvx_encode_status_reply(f->write_reply.bytes, TVX_WRITE, TVX_STATUS_OK);
}

/* Any kind besides hello and write gets the read reply. The result points into `f`. */
static inline const bench_frame* bench_reply_for(const bench_frames* f, uint8_t kind) {
  return kind == TVX_HELLO ? &f->hello_reply : kind == TVX_WRITE ? &f->write_reply : &f->read_reply;
}

#endif
