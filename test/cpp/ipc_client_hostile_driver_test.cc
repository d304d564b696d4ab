// The client library against fake drivers that misbehave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "DUVA_IPC_NS_API.h"
#include "support.h"
#include "wire.h"

namespace {

// Kept short because several cases wait it out in full. With the margin, a call may take up to
// 2300 ms before a test fails.
constexpr int kTimeoutMs = 300;
constexpr int kMarginMs = 2000;

class Faults : public ::testing::Test {
 protected:
  // The library takes its timeout from the environment, so it has to be set before a test opens a
  // client.
  void SetUp() override { setenv(DV_IPC_NS_TIMEOUT_ENV, std::to_string(kTimeoutMs).c_str(), 1); }
  void TearDown() override { unsetenv(DV_IPC_NS_TIMEOUT_ENV); }
  TempDir dir;
  std::string socket = dir.file("fake.uds");
};

std::string helloReply(uint16_t version = TVX_PROTOCOL_VERSION, int32_t status = TVX_STATUS_OK) {
  uint8_t buf[TVX_MAX_FRAME];
  return std::string(reinterpret_cast<char*>(buf), tvx_encode_hello_reply(buf, version, status));
}

void sendAll(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL matters because a client that has given up may already have closed its end;
  // SIGPIPE would then kill the whole test program. The result is ignored for the same reason.
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Greets, then answers the first request with `answer` and keeps counting.
FakeDriver::Session greetThen(std::string answer, FakeDriver** self) {
  // The session is made before the FakeDriver that runs it exists, so it captures the address of
  // the caller's pointer and reads it once a request is awaited. The caller must fill in the
  // pointer before it opens a client, and keep it alive as long as the driver.
  return [answer, self](int fd, const std::atomic<bool>& stop) {
    if (readRequest(fd, 2000).empty()) return;
    sendAll(fd, helloReply());
    if (readRequest(fd, 2000, *self).empty()) return;
    if (!answer.empty()) sendAll(fd, answer);
    while (!stop) readRequest(fd, 50, *self);
  };
}

TEST_F(Faults, OpenGivesUpOnADriverThatNeverAnswers) {
  FakeDriver fake(socket, [](int, const std::atomic<bool>& stop) {
    while (!stop) usleep(10000);
  });
  _IPC_NS_Client* c = nullptr;
  long long ms = millisecondsOf([&] { c = dv_ipc_ns_open_path(socket.c_str()); });
  EXPECT_EQ(c, nullptr);
  // The lower bound shows that open really waited for an answer and did not fail for some other
  // reason at once.
  EXPECT_GE(ms, kTimeoutMs - 50);
  EXPECT_LT(ms, kTimeoutMs + kMarginMs);
}

TEST_F(Faults, OpenRefusesAnotherProtocolVersion) {
  // The first reply names version 2 with an OK status, the second names version 1 with a mismatch
  // status, so either field alone is enough for a refusal.
  for (std::string reply :
       {helloReply(2), helloReply(1, TVX_STATUS_VERSION_MISMATCH), std::string("garbage!")}) {
    FakeDriver fake(socket, [reply](int fd, const std::atomic<bool>&) {
      readRequest(fd, 2000);
      sendAll(fd, reply);
    });
    EXPECT_EQ(dv_ipc_ns_open_path(socket.c_str()), nullptr);
    // Binding to a path that already exists fails, so the socket file is removed before the next
    // round's driver uses the same name.
    unlink(socket.c_str());
  }
}

TEST_F(Faults, BadRepliesLoseTheConnectionAndNoMoreIsSent) {
  uint8_t buf[TVX_MAX_FRAME];
  std::string wrong_kind(reinterpret_cast<char*>(buf),
                         tvx_encode_status_reply(buf, TVX_WRITE, TVX_STATUS_OK));
  // The buffer can be used again because the string above holds its own copy of the first frame.
  std::string read_ok(reinterpret_cast<char*>(buf),
                      tvx_encode_read_reply(buf, reinterpret_cast<const uint8_t*>("abc"), 3));
  struct Case {
    const char* what;
    std::string answer;
  } cases[] = {
      {"no answer within the timeout", ""},
      {"garbage", "\x00\x00\x00\x02zz"},
      {"a huge length", "\xff\xff\xff\xff"},
      {"a reply of the wrong kind", wrong_kind},
      {"half a reply, then silence", read_ok.substr(0, read_ok.size() - 2)},
      {"a reply and trailing bytes", read_ok + "x"},
  };
  for (const auto& c : cases) {
    FakeDriver* self = nullptr;
    FakeDriver fake(socket, greetThen(c.answer, &self));
    // Must come before the open below, since the session follows this pointer after the greeting.
    self = &fake;
    _IPC_NS_Client* client = dv_ipc_ns_open_path(socket.c_str());
    ASSERT_NE(client, nullptr) << c.what;
    char value[50];
    long long ms = millisecondsOf([&] {
      EXPECT_EQ(dv_ipc_ns_read_var(client, value, 50, "v"), DV_IPC_NS_LOST_CONNECTION) << c.what;
    });
    EXPECT_LT(ms, kTimeoutMs + kMarginMs) << c.what;
    // Gives the driver's thread time to read and count what the failed call sent. Otherwise those
    // bytes could be counted after the snapshot and look like traffic sent after the loss.
    usleep(50000);
    size_t before = fake.bytesReceived();
    EXPECT_EQ(dv_ipc_ns_read_var(client, value, 50, "v"), DV_IPC_NS_LOST_CONNECTION) << c.what;
    EXPECT_EQ(dv_ipc_ns_write_var(client, "v", "x"), DV_IPC_NS_LOST_CONNECTION) << c.what;
    // The same pause again, so that bytes wrongly sent by the two calls would have arrived before
    // the counts are compared.
    usleep(50000);
    EXPECT_EQ(fake.bytesReceived(), before) << c.what << ": no I/O after the loss";
    dv_ipc_ns_close(client);
    unlink(socket.c_str());
  }
}

TEST_F(Faults, ARepliesInPiecesIsPutTogether) {
  uint8_t buf[TVX_MAX_FRAME];
  std::string reply(reinterpret_cast<char*>(buf),
                    tvx_encode_read_reply(buf, reinterpret_cast<const uint8_t*>("pieces"), 6));
  FakeDriver fake(socket, [reply](int fd, const std::atomic<bool>& stop) {
    readRequest(fd, 2000);
    sendAll(fd, helloReply());
    while (!stop && !readRequest(fd, 2000).empty()) {
      for (char byte : reply) {  // one byte at a time, each its own segment
        sendAll(fd, std::string(1, byte));
        // The pauses add up within a single call: at 2 ms a byte, the 300 ms timeout leaves room
        // for fewer than 150 bytes, so a much longer reply would need a shorter pause.
        usleep(2000);
      }
    }
  });
  _IPC_NS_Client* c = dv_ipc_ns_open_path(socket.c_str());
  ASSERT_NE(c, nullptr);
  // Repeating the read shows that each reply was consumed to its last byte; a leftover would spoil
  // the next one.
  for (int i = 0; i < 3; i++) {
    char value[50];
    ASSERT_EQ(dv_ipc_ns_read_var(c, value, 50, "v"), DV_IPC_NS_OK);
    EXPECT_STREQ(value, "pieces");
  }
  dv_ipc_ns_close(c);
}

// Does nothing, but has to be installed: the default action of SIGALRM ends the process.
void onAlarm(int) {}

TEST_F(Faults, SignalsDuringACallDoNotLoseTheConnection) {
  // Drops the 300 ms set by the fixture, so the library's default timeout applies here.
  unsetenv(DV_IPC_NS_TIMEOUT_ENV);
  Daemon daemon(daemonArgs(socket, {"--latency", "30"}));
  ASSERT_TRUE(daemon.started());
  // A handler without SA_RESTART: every blocking call in between sees EINTR.
  struct sigaction sa {};
  sa.sa_handler = onAlarm;
  struct sigaction old {};
  sigaction(SIGALRM, &sa, &old);
  // Both the first delay and the interval are 1000 microseconds, so the alarm keeps firing each
  // millisecond.
  itimerval every_ms{{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &every_ms, nullptr);
  _IPC_NS_Client* c = dv_ipc_ns_open_path(socket.c_str());
  // Not an ASSERT, because returning here would leave the timer running and the handler installed
  // for later tests. The loop checks c instead.
  EXPECT_NE(c, nullptr);
  for (int i = 0; c && i < 5; i++) {
    char value[50];
    EXPECT_EQ(dv_ipc_ns_write_var(c, "v", "through signals"), DV_IPC_NS_OK);
    EXPECT_EQ(dv_ipc_ns_read_var(c, value, 50, "v"), DV_IPC_NS_OK);
  }
  itimerval off{};
  // The timer must stop before the old handler comes back, or a late alarm could meet the default
  // action and kill the test program.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  dv_ipc_ns_close(c);
}

}  // namespace
