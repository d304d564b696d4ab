/*
 * Builds and parses the protocol's frames in memory and does no I/O itself. The encoders leave
 * room for the header, write the kind byte and fields, then go back and fill in the body length.
 * In the other direction, received bytes go into a tvx_reader, which hands out one body at a time
 * for a decoder to parse through a bounds-checked cursor. Decoded names and values are not copied,
 * so a message must be used before the reader's buffer is next compacted.
 */
#include "wire.h"

#include <string.h>

/* ---- encoding ---- */

static uint8_t* put_u16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
  return p + 2;
}

static uint8_t* put_u32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
  return p + 4;
}

/* The length is narrowed to 16 bits, so callers check it against the name or value limit first. An
   empty field is just two zero bytes, and data is then not touched. */
static uint8_t* put_bytes16(uint8_t* p, const void* data, size_t len) {
  p = put_u16(p, (uint16_t)len);
  if (len > 0) memcpy(p, data, len);
  return p + len;
}

/* Fills in the header once the body, which starts after it, is complete. */
static size_t finish_frame(uint8_t* frame, const uint8_t* end) {
  /* For a hello, 4 header + 1 kind + 4 magic + 2 version bytes make 11, so the header holds 7 and
     11 is returned. */
  size_t body = (size_t)(end - frame) - TVX_HEADER_SIZE;
  put_u32(frame, (uint32_t)body);
  return (size_t)(end - frame);
}

size_t tvx_encode_hello(uint8_t* out, uint16_t version) {
  uint8_t* p = out + TVX_HEADER_SIZE;
  *p++ = TVX_HELLO;
  memcpy(p, TVX_MAGIC, 4);
  p = put_u16(p + 4, version);
  return finish_frame(out, p);
}

size_t tvx_encode_read(uint8_t* out, const char* name, size_t name_len) {
  if (name_len > TVX_NAME_MAX) return 0;
  uint8_t* p = out + TVX_HEADER_SIZE;
  *p++ = TVX_READ;
  p = put_bytes16(p, name, name_len);
  return finish_frame(out, p);
}

size_t tvx_encode_write(uint8_t* out, const char* name, size_t name_len, const char* value,
                        size_t value_len) {
  /* Checked before anything is written: both limits fit the 16-bit prefixes, and together they
     bound the frame to TVX_MAX_FRAME. */
  if (name_len > TVX_NAME_MAX || value_len > TVX_VALUE_MAX) return 0;
  uint8_t* p = out + TVX_HEADER_SIZE;
  *p++ = TVX_WRITE;
  p = put_bytes16(p, name, name_len);
  p = put_bytes16(p, value, value_len);
  return finish_frame(out, p);
}

size_t tvx_encode_hello_reply(uint8_t* out, uint16_t version, int32_t status) {
  uint8_t* p = out + TVX_HEADER_SIZE;
  *p++ = TVX_HELLO | TVX_REPLY_FLAG;
  memcpy(p, TVX_MAGIC, 4);
  p = put_u16(p + 4, version);
  p = put_u32(p, (uint32_t)status);
  return finish_frame(out, p);
}

size_t tvx_encode_status_reply(uint8_t* out, uint8_t request_kind, int32_t status) {
  uint8_t* p = out + TVX_HEADER_SIZE;
  *p++ = (uint8_t)(request_kind | TVX_REPLY_FLAG);
  p = put_u32(p, (uint32_t)status);
  return finish_frame(out, p);
}

size_t tvx_encode_read_reply(uint8_t* out, const uint8_t* value, size_t value_len) {
  if (value_len > TVX_VALUE_MAX) return 0;
  uint8_t* p = out + TVX_HEADER_SIZE;
  *p++ = TVX_READ | TVX_REPLY_FLAG;
  p = put_u32(p, TVX_STATUS_OK);
  p = put_bytes16(p, value, value_len);
  return finish_frame(out, p);
}

uint32_t tvx_body_length(const uint8_t header[TVX_HEADER_SIZE]) {
  return ((uint32_t)header[0] << 24) | ((uint32_t)header[1] << 16) | ((uint32_t)header[2] << 8) |
         (uint32_t)header[3];
}

/* ---- decoding: a cursor that fails once and stays failed ---- */

typedef struct {
  const uint8_t* p;
  size_t left;
  int bad;
} cursor;

static const uint8_t* take(cursor* c, size_t n) {
  /* Comparing with the bytes left, before moving p, keeps the pointer inside the body whatever
     length the peer announced. */
  if (c->bad || c->left < n) {
    c->bad = 1;
    return NULL;
  }
  const uint8_t* at = c->p;
  c->p += n;
  c->left -= n;
  return at;
}

static uint16_t take_u16(cursor* c) {
  const uint8_t* p = take(c, 2);
  return p ? (uint16_t)((p[0] << 8) | p[1]) : 0;
}

static int32_t take_i32(cursor* c) {
  const uint8_t* p = take(c, 4);
  /* Negative statuses travel as two's complement: FF FF FF FE comes back as -2. */
  return p ? (int32_t)tvx_body_length(p) : 0;
}

/* An oversized length marks the cursor bad first, so take returns NULL. The announced len stays in
   the result, so data and len only belong together while the cursor is good. */
static tvx_bytes take_bytes16(cursor* c, size_t max) {
  tvx_bytes b = {NULL, take_u16(c)};
  if (b.len > max) c->bad = 1;
  b.data = take(c, b.len);
  return b;
}

static void take_magic(cursor* c) {
  const uint8_t* m = take(c, 4);
  if (m && memcmp(m, TVX_MAGIC, 4) != 0) c->bad = 1;
}

/* Well-formed means every field was there and nothing is left over. */
static int finish(const cursor* c) {
  return (c->bad || c->left != 0) ? -1 : 0;
}

int tvx_decode_request(const uint8_t* body, size_t len, tvx_message* out) {
  cursor c = {body, len, 0};
  /* Fields that this kind does not carry read as zero or NULL. After a -1 the message may be
     partly filled and must not be used. */
  memset(out, 0, sizeof *out);
  const uint8_t* kind = take(&c, 1);
  if (!kind) return -1;
  out->kind = *kind;
  switch (out->kind) {
    case TVX_HELLO:
      take_magic(&c);
      out->version = take_u16(&c);
      break;
    case TVX_READ:
      out->name = take_bytes16(&c, TVX_NAME_MAX);
      break;
    case TVX_WRITE:
      out->name = take_bytes16(&c, TVX_NAME_MAX);
      out->value = take_bytes16(&c, TVX_VALUE_MAX);
      break;
    default:
      return -1;
  }
  return finish(&c);
}

int tvx_decode_reply(const uint8_t* body, size_t len, tvx_message* out) {
  cursor c = {body, len, 0};
  memset(out, 0, sizeof *out);
  const uint8_t* kind = take(&c, 1);
  if (!kind) return -1;
  out->kind = *kind;
  switch (out->kind) {
    case TVX_HELLO | TVX_REPLY_FLAG:
      take_magic(&c);
      out->version = take_u16(&c);
      out->status = take_i32(&c);
      break;
    case TVX_READ | TVX_REPLY_FLAG:
      out->status = take_i32(&c);
      /* Only a successful read carries a value; after any other status, extra bytes make finish
         reject the reply. */
      if (out->status == TVX_STATUS_OK) {
        out->value = take_bytes16(&c, TVX_VALUE_MAX);
        /* A C string cannot carry a NUL: such a value would be cut silently. */
        if (!c.bad && memchr(out->value.data, 0, out->value.len)) c.bad = 1;
      }
      break;
    case TVX_WRITE | TVX_REPLY_FLAG:
      out->status = take_i32(&c);
      break;
    default:
      return -1;
  }
  return finish(&c);
}

/* ---- incremental frame reader ---- */

void tvx_reader_init(tvx_reader* r) {
  r->len = 0;
  r->off = 0;
}

/* Drops the frames already taken, so the unread rest starts the buffer. */
static void compact(tvx_reader* r) {
  if (r->off == 0) return;
  size_t rest = r->len - r->off;
  /* The two ranges can overlap, which memcpy does not allow. */
  if (rest > 0) memmove(r->buf, r->buf + r->off, rest);
  r->len = rest;
  r->off = 0;
}

uint8_t* tvx_reader_space(tvx_reader* r, size_t* room) {
  compact(r);
  *room = sizeof r->buf - r->len;
  return r->buf + r->len;
}

void tvx_reader_commit(tvx_reader* r, size_t n) {
  size_t room = sizeof r->buf - r->len;
  /* Clamped so that len never passes the end of buf. */
  r->len += n < room ? n : room;
}

size_t tvx_reader_feed(tvx_reader* r, const uint8_t* data, size_t len) {
  size_t room;
  uint8_t* at = tvx_reader_space(r, &room);
  size_t n = len < room ? len : room;
  if (n > 0) memcpy(at, data, n);
  tvx_reader_commit(r, n);
  return n;
}

int tvx_reader_take(tvx_reader* r, const uint8_t** body, size_t* len) {
  size_t held = r->len - r->off;
  if (held < TVX_HEADER_SIZE) return 0;
  uint32_t size = tvx_body_length(r->buf + r->off);
  /* Rejected before waiting for the body, since a larger frame could never fit in buf. A zero
     length lacks even the kind byte. The offset stays put, so later calls fail again. */
  if (size < 1 || size > TVX_MAX_BODY) return -1;
  /* With 9 bytes held and a size of 7, only 5 body bytes are there, so nothing is consumed and the
     header is read again next time. */
  if (held - TVX_HEADER_SIZE < size) return 0;
  *body = r->buf + r->off + TVX_HEADER_SIZE;
  *len = size;
  /* Only the offset moves; the bytes stay in place, so several buffered frames can be taken in a
     row. */
  r->off += TVX_HEADER_SIZE + size;
  return 1;
}

size_t tvx_reader_pending(const tvx_reader* r) {
  return r->len - r->off;
}
