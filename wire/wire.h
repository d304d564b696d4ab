/*
 * Frames of the name-service protocol (docs/protocol.md): a 4-byte big-endian
 * body length, then the body: one kind byte and its fields. Shared by the
 * client library and the daemon; not part of the library's ABI.
 */
#ifndef TVX_WIRE_H
#define TVX_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "wire_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TVX_PROTOCOL_VERSION 1
#define TVX_MAGIC "TVXP"
#define TVX_HEADER_SIZE 4

enum tvx_kind {
  TVX_HELLO = 0x01,
  TVX_READ = 0x02,
  TVX_WRITE = 0x03,
  TVX_REPLY_FLAG = 0x80,
};

/* The largest body: a write of the longest name and value. */
#define TVX_MAX_BODY (1 + 2 + TVX_NAME_MAX + 2 + TVX_VALUE_MAX)
#define TVX_MAX_FRAME (TVX_HEADER_SIZE + TVX_MAX_BODY)

typedef struct {
  const uint8_t* data;
  size_t len;
} tvx_bytes;

typedef struct {
  uint8_t kind;
  uint16_t version; /* hello and its reply */
  int32_t status;   /* replies */
  tvx_bytes name;   /* read and write */
  tvx_bytes value;  /* write, and a successful read's reply */
} tvx_message;

/* The body length announced by a frame header. */
uint32_t tvx_body_length(const uint8_t header[TVX_HEADER_SIZE]);

/* Each encoder writes one whole frame into `out`, which holds at least
   TVX_MAX_FRAME bytes, and returns its size, or 0 when a field exceeds the
   protocol's limits. */
size_t tvx_encode_hello(uint8_t* out, uint16_t version);
size_t tvx_encode_read(uint8_t* out, const char* name, size_t name_len);
size_t tvx_encode_write(uint8_t* out, const char* name, size_t name_len, const char* value,
                        size_t value_len);
size_t tvx_encode_hello_reply(uint8_t* out, uint16_t version, int32_t status);
size_t tvx_encode_status_reply(uint8_t* out, uint8_t request_kind, int32_t status);
size_t tvx_encode_read_reply(uint8_t* out, const uint8_t* value, size_t value_len);

/* Decoders take one body (without its header) and return 0 when it is a
   well-formed message, -1 otherwise. The message's byte fields point into
   `body`. */
int tvx_decode_request(const uint8_t* body, size_t len, tvx_message* out);
int tvx_decode_reply(const uint8_t* body, size_t len, tvx_message* out);

/* Assembles frames from a byte stream that arrives in pieces of any size.
   Holds at most one frame beyond those already taken, so a peer can never make
   it grow. */
typedef struct tvx_reader {
  uint8_t buf[TVX_MAX_FRAME];
  size_t len; /* bytes held */
  size_t off; /* start of the first frame not yet taken */
} tvx_reader;

void tvx_reader_init(tvx_reader* r);
/* Where the next received bytes go, and how many fit; first moves out frames
   already taken. */
uint8_t* tvx_reader_space(tvx_reader* r, size_t* room);
/* Counts n bytes just written at the space returned. */
void tvx_reader_commit(tvx_reader* r, size_t n);
/* Copies in as many bytes of data as fit; returns how many (for tests and
   fuzzers). */
size_t tvx_reader_feed(tvx_reader* r, const uint8_t* data, size_t len);
/* 1: a whole frame; *body and *len point into the reader, valid until the next
   space/feed call. 0: more bytes needed. -1: the header announces a body length
   outside 1..TVX_MAX_BODY. */
int tvx_reader_take(tvx_reader* r, const uint8_t** body, size_t* len);
/* Bytes held beyond the frames taken: 0 between frames, >0 in the middle of
   one. */
size_t tvx_reader_pending(const tvx_reader* r);

#ifdef __cplusplus
}
#endif

#endif
