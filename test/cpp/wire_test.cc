/*
 * Checks the protocol's encoders and decoders, and the reader that cuts a byte stream into frames.
 * A frame is a four-byte big-endian body length followed by the body; encoders produce whole
 * frames, whereas decoders take the body alone, so the tests strip the header in between. The
 * reader is initialised first, then given bytes through feed, or through space and commit, and
 * emptied by repeated takes. Each reader test, or each pass of its loop, starts with a new reader.
 */
#include "wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds the string from the returned size, so NUL bytes are kept. The encoder returns 0 for a
// field over its limit, and the result is then empty.
std::string encodeWrite(const std::string& name, const std::string& value) {
  uint8_t buf[TVX_MAX_FRAME];
  size_t n = tvx_encode_write(buf, name.data(), name.size(), value.data(), value.size());
  return std::string(reinterpret_cast<char*>(buf), n);
}

// The frame must hold at least a full header, or the unsigned subtraction wraps round to a huge
// length.
int decodeRequest(const std::string& frame, tvx_message& m) {
  return tvx_decode_request(reinterpret_cast<const uint8_t*>(frame.data()) + TVX_HEADER_SIZE,
                            frame.size() - TVX_HEADER_SIZE, &m);
}

TEST(Wire, WriteRoundTripsAnyBytes) {
  // The explicit lengths matter: without them the name would end at its NUL and be just "a". The
  // value has bytes below 0x20 and above 0x7f, but no NUL.
  std::string name("a\0b\xff", 4), value("\x01\x80 v", 4);
  std::string frame = encodeWrite(name, value);
  // The length field does not count its own four bytes.
  EXPECT_EQ(tvx_body_length(reinterpret_cast<const uint8_t*>(frame.data())), frame.size() - 4);
  tvx_message m;
  ASSERT_EQ(decodeRequest(frame, m), 0);
  EXPECT_EQ(m.kind, TVX_WRITE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.name.data), m.name.len), name);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.value.data), m.value.len), value);
}

TEST(Wire, EncodersRefuseFieldsOverTheLimits) {
  uint8_t buf[TVX_MAX_FRAME];
  // One byte over each limit, the smallest sizes that must be refused.
  std::string long_name(TVX_NAME_MAX + 1, 'n'), long_value(TVX_VALUE_MAX + 1, 'v');
  EXPECT_EQ(tvx_encode_read(buf, long_name.data(), long_name.size()), 0u);
  EXPECT_EQ(tvx_encode_write(buf, "n", 1, long_value.data(), long_value.size()), 0u);
  std::string max_name(TVX_NAME_MAX, 'n'), max_value(TVX_VALUE_MAX, 'v');
  // Both fields at their limits fill TVX_MAX_FRAME exactly, so a buffer of that size holds any
  // write request the encoder accepts.
  EXPECT_EQ(
      tvx_encode_write(buf, max_name.data(), max_name.size(), max_value.data(), max_value.size()),
      size_t(TVX_MAX_FRAME));
}

TEST(Wire, MalformedRequestsAreRefused) {
  std::string good = encodeWrite("name", "value");
  std::string body = good.substr(TVX_HEADER_SIZE);
  struct Case {
    const char* what;
    // A body without its header. Literals containing NUL bytes are given a length so that they are
    // not cut short. The name length is two bytes, high byte first: \x00\x09 announces 9 bytes
    // where only 4 follow, and \x01\x00 announces 256, which do follow, so that name is too long
    // but not cut off.
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"unknown kind", "\x7f"},
      {"a reply kind", std::string("\x83\0\0\0\0", 5)},
      {"truncated", body.substr(0, body.size() - 1)},
      {"trailing byte", body + "x"},
      {"name length past the end", std::string("\x02\x00\x09name", 7)},
      {"name over the limit", std::string("\x02\x01\x00", 3) + std::string(256, 'n')},
      {"hello with a bad magic", std::string("\x01XXXX\x00\x01", 7)},
  };
  for (const auto& c : cases) {
    tvx_message m;
    EXPECT_EQ(
        tvx_decode_request(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(), &m), -1)
        << c.what;
  }
}

TEST(Wire, ReadReplyWithNulInValueIsMalformed) {
  uint8_t buf[TVX_MAX_FRAME];
  const uint8_t value[] = {'a', 0, 'b'};
  size_t n = tvx_encode_read_reply(buf, value, sizeof value);
  tvx_message m;
  EXPECT_EQ(tvx_decode_reply(buf + TVX_HEADER_SIZE, n - TVX_HEADER_SIZE, &m), -1);
  // The same array cut to its first byte, 'a', is accepted, which shows that the NUL caused the
  // refusal above.
  n = tvx_encode_read_reply(buf, value, 1);
  ASSERT_EQ(tvx_decode_reply(buf + TVX_HEADER_SIZE, n - TVX_HEADER_SIZE, &m), 0);
  EXPECT_EQ(m.status, TVX_STATUS_OK);
  EXPECT_EQ(m.value.len, 1u);
}

TEST(Wire, StatusRepliesCarryNegativeStatuses) {
  uint8_t buf[TVX_MAX_FRAME];
  // INT32_MIN has only its top bit set, so it is lost if the sign bit is dropped on the way; 7
  // shows that a positive status passes unchanged too.
  for (int32_t status : {TVX_STATUS_NOT_FOUND, INT32_MIN, 7}) {
    size_t n = tvx_encode_status_reply(buf, TVX_READ, status);
    tvx_message m;
    ASSERT_EQ(tvx_decode_reply(buf + TVX_HEADER_SIZE, n - TVX_HEADER_SIZE, &m), 0);
    EXPECT_EQ(m.kind, TVX_READ | TVX_REPLY_FLAG);
    EXPECT_EQ(m.status, status);
  }
}

// ---- the incremental frame reader ----

std::string bytes(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Returns how many bytes the reader took. That can be fewer than were offered, and the caller then
// has to offer the rest again after taking frames.
size_t feed(tvx_reader& r, const std::string& s) {
  return tvx_reader_feed(&r, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Takes every whole frame now held; the bodies, or "!" for a bad header.
std::vector<std::string> takeAll(tvx_reader& r) {
  std::vector<std::string> out;
  for (;;) {
    const uint8_t* body = nullptr;
    size_t len = 0;
    int got = tvx_reader_take(&r, &body, &len);
    if (got == 0) return out;
    // A bad header is never consumed, so another take would report it again and this loop would
    // not end.
    if (got < 0) {
      out.push_back("!");
      return out;
    }
    // Copied at once, because the reader may move the contents of its buffer when more space is
    // asked for.
    out.push_back(bytes(body, len));
  }
}

// High byte first: 0x80000000 becomes 80 00 00 00. The braces make a string of exactly four
// characters, NULs included.
std::string header(uint32_t n) {
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

TEST(WireReader, FrameArrivesWhateverTheSplit) {
  std::string frame = encodeWrite("name", "value");
  std::string body = frame.substr(TVX_HEADER_SIZE);
  // Both ends are included: cut 0 feeds nothing at first, and the last cut feeds the whole frame
  // at once.
  for (size_t cut = 0; cut <= frame.size(); ++cut) {
    tvx_reader r;
    tvx_reader_init(&r);
    feed(r, frame.substr(0, cut));
    std::vector<std::string> first = takeAll(r);
    if (cut < frame.size()) {
      EXPECT_TRUE(first.empty()) << "cut " << cut;
      // Header bytes count as pending too: after a cut at 4 the header is complete, yet 4 bytes
      // are still reported.
      EXPECT_EQ(tvx_reader_pending(&r), cut) << "cut " << cut;
    }
    feed(r, frame.substr(cut));
    std::vector<std::string> second = takeAll(r);
    // Only at the last cut does the frame come out of the first take; at every other cut it has to
    // wait for the second feed.
    std::vector<std::string>& got = cut == frame.size() ? first : second;
    ASSERT_EQ(got.size(), 1u) << "cut " << cut;
    EXPECT_EQ(got[0], body) << "cut " << cut;
    EXPECT_EQ(tvx_reader_pending(&r), 0u) << "cut " << cut;
  }
}

TEST(WireReader, ByteByByteAcrossSeveralFrames) {
  std::string frames = encodeWrite("a", "1") + encodeWrite("bb", "") + encodeWrite("c", "333");
  tvx_reader r;
  tvx_reader_init(&r);
  std::vector<std::string> got;
  for (char c : frames) {
    // Whole frames are taken after each byte, so there is room for the next one every time.
    ASSERT_EQ(feed(r, std::string(1, c)), 1u);
    for (auto& b : takeAll(r)) got.push_back(b);
  }
  EXPECT_EQ(got, (std::vector<std::string>{encodeWrite("a", "1").substr(4),
                                           encodeWrite("bb", "").substr(4),
                                           encodeWrite("c", "333").substr(4)}));
  EXPECT_EQ(tvx_reader_pending(&r), 0u);
}

TEST(WireReader, SeveralFramesInOneFeedAndAPartialTail) {
  std::string a = encodeWrite("a", "1"), b = encodeWrite("b", "22"), c = encodeWrite("c", "333");
  tvx_reader r;
  tvx_reader_init(&r);
  // The tail is the third frame's header and one byte of its body, enough to know the length but
  // not to deliver the frame.
  std::string all = a + b + c.substr(0, 5);
  ASSERT_EQ(feed(r, all), all.size());
  EXPECT_EQ(takeAll(r), (std::vector<std::string>{a.substr(4), b.substr(4)}));
  EXPECT_EQ(tvx_reader_pending(&r), 5u);
  feed(r, c.substr(5));
  EXPECT_EQ(takeAll(r), (std::vector<std::string>{c.substr(4)}));
  EXPECT_EQ(tvx_reader_pending(&r), 0u);
}

TEST(WireReader, BadLengthIsReportedAsSoonAsTheHeaderIsIn) {
  struct Case {
    const char* what;
    // A zero length is refused, so an empty body cannot be framed. The top-bit value would turn
    // negative if it were handled as a signed 32-bit number.
    uint32_t length;
  } cases[] = {
      {"zero", 0},
      {"one past the largest body", TVX_MAX_BODY + 1},
      {"huge", 0xffffffffu},
      {"top bit only", 0x80000000u},
  };
  for (const auto& c : cases) {
    tvx_reader r;
    tvx_reader_init(&r);
    // After a good frame, so the bad header is not at the start of the buffer.
    feed(r, encodeWrite("n", "v") + header(c.length).substr(0, 3));
    // A count of one proves two things: the good frame is delivered, and three header bytes are
    // not yet judged.
    EXPECT_EQ(takeAll(r).size(), 1u) << c.what;
    // The fourth byte completes the header. No body byte is ever fed, so the refusal rests on the
    // length alone.
    feed(r, header(c.length).substr(3));
    EXPECT_EQ(takeAll(r), std::vector<std::string>{"!"}) << c.what;
    // It stays refused: the stream cannot be resynchronised.
    EXPECT_EQ(takeAll(r), std::vector<std::string>{"!"}) << c.what;
  }
}

TEST(WireReader, FrameOfTheLargestBodyFitsAndTheNextWaits) {
  std::string name(TVX_NAME_MAX, 'n'), value(TVX_VALUE_MAX, 'v');
  std::string big = encodeWrite(name, value);
  ASSERT_EQ(big.size(), size_t(TVX_MAX_FRAME));
  std::string small = encodeWrite("x", "y");
  // The short frame in front keeps the first large one from starting at the beginning of the
  // buffer. It can be completed only if the space of the frame already taken is used again.
  std::string stream = small + big + big;
  tvx_reader r;
  tvx_reader_init(&r);
  std::vector<std::string> got;
  // The reader never holds more than one frame: whatever does not fit now is
  // fed again after taking.
  size_t at = 0;
  // The limit on rounds turns a reader that stops accepting bytes into a failed check below, not
  // an endless loop.
  for (int round = 0; round < 10 && at < stream.size(); ++round) {
    at += feed(r, stream.substr(at));
    for (auto& b : takeAll(r)) got.push_back(b);
  }
  ASSERT_EQ(at, stream.size());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], small.substr(4));
  EXPECT_EQ(got[1].size(), size_t(TVX_MAX_BODY));
  EXPECT_EQ(got[1], big.substr(4));
  EXPECT_EQ(got[2], big.substr(4));
}

// Covers the way to fill the reader without feed: ask for space, write there, then commit the
// number of bytes written.
TEST(WireReader, SpaceAndCommitMoveTakenFramesOut) {
  std::string a = encodeWrite("a", "1"), b = encodeWrite("b", "2");
  tvx_reader r;
  tvx_reader_init(&r);
  size_t room = 0;
  uint8_t* at = tvx_reader_space(&r, &room);
  ASSERT_EQ(room, size_t(TVX_MAX_FRAME));
  // One whole frame and half of the next one's header.
  std::string both = a + b.substr(0, 2);
  memcpy(at, both.data(), both.size());
  tvx_reader_commit(&r, both.size());
  EXPECT_EQ(takeAll(r), std::vector<std::string>{a.substr(4)});
  // Space is asked for again because the earlier pointer no longer marks where new bytes belong
  // once the contents have moved.
  at = tvx_reader_space(&r, &room);
  // The taken frame is gone; the two bytes of the next one start the buffer.
  EXPECT_EQ(room, size_t(TVX_MAX_FRAME) - 2);
  EXPECT_EQ(bytes(r.buf, 2), b.substr(0, 2));
  memcpy(at, b.data() + 2, b.size() - 2);
  // Commits only the remainder; the two bytes moved to the front are already counted.
  tvx_reader_commit(&r, b.size() - 2);
  EXPECT_EQ(takeAll(r), std::vector<std::string>{b.substr(4)});
}

}  // namespace
