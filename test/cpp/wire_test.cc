#include "wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string encodeWrite(const std::string& name, const std::string& value) {
  uint8_t buf[TVX_MAX_FRAME];
  size_t n = tvx_encode_write(buf, name.data(), name.size(), value.data(), value.size());
  return std::string(reinterpret_cast<char*>(buf), n);
}

int decodeRequest(const std::string& frame, tvx_message& m) {
  return tvx_decode_request(reinterpret_cast<const uint8_t*>(frame.data()) + TVX_HEADER_SIZE,
                            frame.size() - TVX_HEADER_SIZE, &m);
}

TEST(Wire, WriteRoundTripsAnyBytes) {
  std::string name("a\0b\xff", 4), value("\x01\x80 v", 4);
  std::string frame = encodeWrite(name, value);
  EXPECT_EQ(tvx_body_length(reinterpret_cast<const uint8_t*>(frame.data())), frame.size() - 4);
  tvx_message m;
  ASSERT_EQ(decodeRequest(frame, m), 0);
  EXPECT_EQ(m.kind, TVX_WRITE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.name.data), m.name.len), name);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.value.data), m.value.len), value);
}

TEST(Wire, EncodersRefuseFieldsOverTheLimits) {
  uint8_t buf[TVX_MAX_FRAME];
  std::string longName(DV_IPC_NS_NAME_MAX + 1, 'n'), longValue(DV_IPC_NS_VALUE_MAX + 1, 'v');
  EXPECT_EQ(tvx_encode_read(buf, longName.data(), longName.size()), 0u);
  EXPECT_EQ(tvx_encode_write(buf, "n", 1, longValue.data(), longValue.size()), 0u);
  std::string maxName(DV_IPC_NS_NAME_MAX, 'n'), maxValue(DV_IPC_NS_VALUE_MAX, 'v');
  EXPECT_EQ(tvx_encode_write(buf, maxName.data(), maxName.size(), maxValue.data(), maxValue.size()),
            size_t(TVX_MAX_FRAME));
}

TEST(Wire, MalformedRequestsAreRefused) {
  std::string good = encodeWrite("name", "value");
  std::string body = good.substr(TVX_HEADER_SIZE);
  struct Case {
    const char* what;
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
  n = tvx_encode_read_reply(buf, value, 1);
  ASSERT_EQ(tvx_decode_reply(buf + TVX_HEADER_SIZE, n - TVX_HEADER_SIZE, &m), 0);
  EXPECT_EQ(m.status, DV_IPC_NS_OK);
  EXPECT_EQ(m.value.len, 1u);
}

TEST(Wire, StatusRepliesCarryNegativeStatuses) {
  uint8_t buf[TVX_MAX_FRAME];
  for (int32_t status : {DV_IPC_NS_ERR_NOT_FOUND, DV_IPC_NS_LOST_CONNECTION, 7}) {
    size_t n = tvx_encode_status_reply(buf, TVX_READ, status);
    tvx_message m;
    ASSERT_EQ(tvx_decode_reply(buf + TVX_HEADER_SIZE, n - TVX_HEADER_SIZE, &m), 0);
    EXPECT_EQ(m.kind, TVX_READ | TVX_REPLY_FLAG);
    EXPECT_EQ(m.status, status);
  }
}

}  // namespace
