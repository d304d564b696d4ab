// Every library call ends within its timeout, whatever signals arrive and
// however the timeout is set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "DUVA_IPC_NS_API.h"
#include "support.h"
#include "wire.h"

namespace {

constexpr int kTimeoutMs = 1000;
constexpr int kSignalEveryMs = 300;
// Far below what a timeout restarted by each signal would add up to.
constexpr int kMarginMs = 1500;

class Deadline : public ::testing::Test {
 protected:
  void SetUp() override { setenv(DV_IPC_NS_TIMEOUT_ENV, std::to_string(kTimeoutMs).c_str(), 1); }
  void TearDown() override { unsetenv(DV_IPC_NS_TIMEOUT_ENV); }
  TempDir dir;
  std::string socket = dir.file("driver.uds");
};

void expectAboutTheTimeout(long long ms, const char* what) {
  ::testing::Test::RecordProperty(what, std::to_string(ms) + " ms");
  EXPECT_GE(ms, kTimeoutMs - 50) << what;
  EXPECT_LT(ms, kTimeoutMs + kMarginMs) << what;
}

TEST_F(Deadline, OpenOnAFullBacklogEndsInTimeUnderSignals) {
  SilentListener listener(socket, 0);
  ASSERT_TRUE(listener.listening());
  ASSERT_TRUE(listener.fillBacklog());
  SignalStorm storm(SIGALRM, kSignalEveryMs);
  _IPC_NS_Client* c = reinterpret_cast<_IPC_NS_Client*>(1);
  long long ms = millisecondsOf([&] { c = dv_ipc_ns_open_path(socket.c_str()); });
  EXPECT_EQ(c, nullptr);
  expectAboutTheTimeout(ms, "open");
  EXPECT_GE(storm.delivered(), 2) << "the signals did arrive during the call";
}

TEST_F(Deadline, OpenSpendsOneTimeoutOnConnectingAndGreetingTogether) {
  constexpr int kRoomAfterMs = 800;
  SilentListener listener(socket, 0);
  ASSERT_TRUE(listener.listening());
  ASSERT_TRUE(listener.fillBacklog());
  // The backlog frees up part way through: the connect goes through, the
  // greeting is never answered, and open has only the rest of its time left.
  std::thread room([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kRoomAfterMs));
    listener.acceptOne();
  });
  _IPC_NS_Client* c = reinterpret_cast<_IPC_NS_Client*>(1);
  long long ms = millisecondsOf([&] { c = dv_ipc_ns_open_path(socket.c_str()); });
  room.join();
  EXPECT_EQ(c, nullptr);
  // A fresh timeout for the greeting would make it kRoomAfterMs longer.
  EXPECT_GE(ms, kTimeoutMs - 50);
  EXPECT_LT(ms, kTimeoutMs + kRoomAfterMs * 6 / 10);
}

TEST_F(Deadline, OpenOnASilentDriverEndsInTimeUnderSignals) {
  SilentListener listener(socket, 16);
  ASSERT_TRUE(listener.listening());
  SignalStorm storm(SIGALRM, kSignalEveryMs);
  _IPC_NS_Client* c = reinterpret_cast<_IPC_NS_Client*>(1);
  long long ms = millisecondsOf([&] { c = dv_ipc_ns_open_path(socket.c_str()); });
  EXPECT_EQ(c, nullptr);
  expectAboutTheTimeout(ms, "open");
}

std::string helloReply() {
  uint8_t buf[TVX_MAX_FRAME];
  return std::string(reinterpret_cast<char*>(buf),
                     tvx_encode_hello_reply(buf, TVX_PROTOCOL_VERSION, TVX_STATUS_OK));
}

TEST_F(Deadline, ReadAndWriteToASilentDriverEndInTimeUnderSignals) {
  std::string hello = helloReply();
  // Greets, then reads requests and never answers.
  auto greet_and_fall_silent = [hello](int fd, const std::atomic<bool>& stop) {
    if (readRequest(fd, 2000).empty()) return;
    send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    while (!stop) readRequest(fd, 50);
  };
  struct Case {
    const char* what;
    int32_t (*call)(_IPC_NS_Client*);
  } cases[] = {
      {"read",
       [](_IPC_NS_Client* c) {
         char buf[50];
         return dv_ipc_ns_read_var(c, buf, sizeof buf, "v");
       }},
      {"write", [](_IPC_NS_Client* c) { return dv_ipc_ns_write_var(c, "v", "x"); }},
  };
  for (const auto& c : cases) {
    FakeDriver fake(socket, greet_and_fall_silent);
    _IPC_NS_Client* client = dv_ipc_ns_open_path(socket.c_str());
    ASSERT_NE(client, nullptr) << c.what;
    int32_t status = DV_IPC_NS_OK;
    long long ms;
    {
      SignalStorm storm(SIGALRM, kSignalEveryMs);
      ms = millisecondsOf([&] { status = c.call(client); });
    }
    EXPECT_EQ(status, DV_IPC_NS_LOST_CONNECTION) << c.what;
    expectAboutTheTimeout(ms, c.what);
    dv_ipc_ns_close(client);
    unlink(socket.c_str());
  }
}

// How long open takes against a silent driver with the timeout set to `text`,
// measured in a child process so that every case can run at once. The child
// writes its figure to `out`.
pid_t measureOpenIn(const std::string& socket, const std::string& text, int out) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setenv(DV_IPC_NS_TIMEOUT_ENV, text.c_str(), 1);
  _IPC_NS_Client* c = nullptr;
  long long ms = millisecondsOf([&] { c = dv_ipc_ns_open_path(socket.c_str()); });
  std::string figure = c ? "opened" : std::to_string(ms);
  ssize_t ignored = write(out, figure.data(), figure.size());
  (void)ignored;
  _exit(0);
}

// The child's figure, or "" when it has said nothing by the deadline.
std::string figureFrom(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) return got;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
}

TEST_F(Deadline, OnlyAPlainDecimalInRangeSetsTheTimeout) {
  SilentListener listener(socket, 64);
  ASSERT_TRUE(listener.listening());
  constexpr int kDefault = DV_IPC_NS_DEFAULT_TIMEOUT_MS;
  struct Case {
    std::string text;
    int expected_ms;
  } cases[] = {
      {"300", 300},          {"0300", 300},
      {"0", kDefault},       {"-1", kDefault},
      {"1e3", kDefault},     {"0x10", kDefault},
      {"abc", kDefault},     {"", kDefault},
      {" 300", kDefault},    {"+300", kDefault},
      {"300x", kDefault},    {"300 ", kDefault},
      {"3600001", kDefault}, {"99999999999999999999", kDefault},
  };
  struct Child {
    pid_t pid;
    int fd;
  };
  std::vector<Child> children;
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    children.push_back({measureOpenIn(socket, c.text, p[1]), p[0]});
    close(p[1]);
  }
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kDefault + kMarginMs);
  for (size_t i = 0; i < children.size(); i++) {
    std::string figure = figureFrom(children[i].fd, deadline);
    close(children[i].fd);
    if (figure.empty()) kill(children[i].pid, SIGKILL);  // it would have blocked on
    waitpid(children[i].pid, nullptr, 0);
    const Case& c = cases[i];
    ASSERT_FALSE(figure.empty()) << "'" << c.text << "': no answer within the bound";
    ASSERT_NE(figure, "opened") << "'" << c.text << "'";
    long long ms = std::stoll(figure);
    EXPECT_GE(ms, c.expected_ms - 50) << "'" << c.text << "'";
    EXPECT_LT(ms, c.expected_ms + kMarginMs) << "'" << c.text << "'";
  }
}

}  // namespace
