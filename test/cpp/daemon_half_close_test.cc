// A client may send its requests and half-close its socket: what it sent is
// answered before the daemon closes, with or without --latency.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support.h"

namespace {

// Everything received until the peer closes, within `ms`; false on time-out.
bool receiveAll(RawConnection& c, int ms, std::string& got) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    char buf[8192];
    pollfd p{c.fd(), POLLIN, 0};
    // Waiting in slices of 50 ms lets the loop look at the deadline again even when nothing
    // arrives.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
    // An error such as a reset counts as closed too; the caller compares the bytes, so a reply
    // lost that way still fails the test.
    if (n <= 0) return true;
    got.append(buf, size_t(n));
  }
  return false;
}

// Spelled out byte by byte, without the protocol's encoder, so a change of the wire format shows
// up here. Kind 0x03 with status 0 gives 0 0 0 5, then 0x83 and four zero bytes, the status being
// big-endian.
std::string statusReply(uint8_t kind, int32_t status) {
  std::string body{char(kind | 0x80), char(uint32_t(status) >> 24), char(uint32_t(status) >> 16),
                   char(uint32_t(status) >> 8), char(uint32_t(status))};
  return std::string{0, 0, 0, char(body.size())} + body;
}

std::string helloReply() {
  std::string body = std::string("\x81TVXP", 5) + std::string{0, 1, 0, 0, 0, 0};
  return std::string{0, 0, 0, char(body.size())} + body;
}

std::string readReply(const std::string& value) {
  // Seven bytes precede the value, so "v" makes a body of 8. Both lengths are written as a single
  // low byte, which holds only for values of up to 248 bytes.
  std::string body = std::string{char(0x82), 0, 0, 0, 0, 0, char(value.size())} + value;
  return std::string{0, 0, 0, char(body.size())} + body;
}

class HalfClose : public ::testing::TestWithParam<const char*> {};

TEST_P(HalfClose, WhatWasSentBeforeTheEndIsAnswered) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  Daemon daemon(daemonArgs(socket, {"--latency", GetParam()}));
  ASSERT_TRUE(daemon.started());
  struct Case {
    const char* what;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"greeting only", helloFrame(), helloReply()},
      {"a write and a read", helloFrame() + writeFrame("k", "v") + readFrame("k"),
       helloReply() + statusReply(0x03, 0) + readReply("v")},
      {"a read and half a frame", helloFrame() + readFrame("k") + readFrame("k").substr(0, 6),
       helloReply() + readReply("v")},
  };
  // The cases share one daemon and their order matters: the last one reads the "v" that the one
  // before it wrote.
  for (const auto& c : cases) {
    RawConnection client(socket);
    ASSERT_TRUE(client.send(c.sent)) << c.what;
    // Only the sending side is shut, so the replies can still come back.
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    std::string got;
    EXPECT_TRUE(receiveAll(client, 3000, got)) << c.what << ": not closed";
    EXPECT_EQ(got, c.answer) << c.what;
  }
  // The half frame gets no reply, only this note.
  EXPECT_NE(daemon.stderrText().find("in the middle of a frame"), std::string::npos);
}

// With 200 ms of latency the end of the stream can reach the daemon while replies are still held
// back.
INSTANTIATE_TEST_SUITE_P(Latency, HalfClose, ::testing::Values("0", "200"));

}  // namespace
