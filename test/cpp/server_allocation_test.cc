// The server when the heap fails it: an allocation that fails while a client
// or a control connection is served costs that one connection at most, and
// the daemon goes on serving and stops cleanly. Only the server's thread is
// made to fail, and each of its allocations is failed in turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "failing_new.h"
#include "listen_socket.h"
#include "server.h"
#include "store.h"
#include "support.h"

namespace {

constexpr int kReplyWaitMs = 2000;
constexpr int kStopWaitMs = 5000;

// Whole frames (header and body) in `bytes`.
std::vector<std::string> framesIn(const std::string& bytes) {
  std::vector<std::string> frames;
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    size_t len = (size_t(uint8_t(bytes[at])) << 24) | (size_t(uint8_t(bytes[at + 1])) << 16) |
                 (size_t(uint8_t(bytes[at + 2])) << 8) | uint8_t(bytes[at + 3]);
    if (bytes.size() - at - 4 < len) break;
    frames.push_back(bytes.substr(at, 4 + len));
    at += 4 + len;
  }
  return frames;
}

// What comes back until `frames` whole frames arrived or the peer closed.
struct Answer {
  std::vector<std::string> frames;
  bool closed = false;
};

Answer collect(RawConnection& c, size_t frames) {
  std::string got;
  Answer a;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  while (framesIn(got).size() < frames && std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      a.closed = true;
      break;
    }
    got.append(buf, size_t(n));
  }
  a.frames = framesIn(got);
  return a;
}

// Lines the control connection returns, until `lines` or its close.
std::string collectLines(RawConnection& c, size_t lines) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  while (size_t(std::count(got.begin(), got.end(), '\n')) < lines &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

bool isReadReplyOf(const std::string& frame, const std::string& value) {
  return frame.size() > 9 && uint8_t(frame[4]) == 0x82 && frame.substr(5, 4) == std::string(4, 0) &&
         frame.compare(frame.size() - value.size(), value.size(), value) == 0;
}

std::string status(int32_t v) {
  uint32_t u = uint32_t(v);
  return {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}

bool isWriteReply(const std::string& frame, int32_t v) {
  return frame.size() == 9 && uint8_t(frame[4]) == 0x83 && frame.substr(5, 4) == status(v);
}

// A write and the read after it: either it was stored, or it was refused as
// store full (the store's own answer to a failed allocation) and is not there.
bool storedOrRefused(const std::string& write, const std::string& read, const std::string& value) {
  bool stored = isWriteReply(write, 0) && isReadReplyOf(read, value);
  bool refused = isWriteReply(write, -8) && read.size() == 9 && uint8_t(read[4]) == 0x82 &&
                 read.substr(5, 4) == status(-2);
  return stored || refused;
}

// A Server on its own thread, with sockets in a folder of its own; a pipe
// stands in for the signal fd.
class ServerThread {
 public:
  ServerThread(const TempDir& dir, int latency_ms, long allocations) {
    std::string error;
    EXPECT_EQ(listener_.open(dir.file("s.uds"), 0600, error), ListenSocket::Result::Ok) << error;
    EXPECT_EQ(control_.open(dir.file("c.uds"), 0600, error), ListenSocket::Result::Ok) << error;
    EXPECT_EQ(pipe2(signals_, O_CLOEXEC | O_NONBLOCK), 0);
    ServerOptions options;
    options.latency_ms = latency_ms;
    server_ = std::make_unique<Server>(listener_.fd(), signals_[0], store_, options);
    server_->setControlSocket(control_.fd());
    EXPECT_TRUE(server_->setUp());
    failing_new::granted = allocations;
    thread_ = std::thread([this] {
      failing_new::countThisThread(true);
      rc_ = server_->run();
      done_ = true;
    });
  }

  // Sends SIGTERM the way the signal fd would; the exit code, or -1 when the
  // server does not stop in time.
  int stop() {
    signalfd_siginfo info{};
    info.ssi_signo = SIGTERM;
    EXPECT_EQ(write(signals_[1], &info, sizeof info), ssize_t(sizeof info));
    for (int waited = 0; !done_ && waited < kStopWaitMs; waited += 10) usleep(10000);
    if (!done_) {
      ADD_FAILURE() << "the server did not stop on SIGTERM";
      std::_Exit(1);  // a thread cannot be ended from outside
    }
    thread_.join();
    return rc_;
  }

  ~ServerThread() {
    if (thread_.joinable()) stop();
    server_.reset();
    listener_.close();
    control_.close();
    close(signals_[0]);
    close(signals_[1]);
  }

 private:
  VariableStore store_;
  ListenSocket listener_, control_;
  int signals_[2] = {-1, -1};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  int rc_ = -1;
};

TEST(ServerWithoutMemory, AFailedAllocationCostsOneConnectionNeverTheDaemon) {
  struct Case {
    const char* what;
    int latency_ms;
  } cases[] = {
      {"replies at once", 0},
      {"replies held back", 30},
  };
  const std::string big(4000, 'v');
  for (const auto& c : cases) {
    // Each allocation the server makes is failed in turn, until it needs no more.
    for (long granted = 0;; granted++) {
      ASSERT_LT(granted, 400) << c.what << ": more allocations than expected";
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(granted) + " granted");
      TempDir dir;
      failing_new::refused = 0;
      ServerThread server(dir, c.latency_ms, granted);

      RawConnection client(dir.file("s.uds"));
      RawConnection control(dir.file("c.uds"));
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(control.connected());
      // A connection refused at once may fail these sends; what comes back tells.
      client.send(helloFrame() + writeFrame("big", big) + readFrame("big") +
                  writeFrame("speed", "42") + readFrame("speed"));
      control.send("set mode on\nget mode\n");
      Answer answer = collect(client, 5);
      std::string lines = collectLines(control, 2);
      bool short_of_memory = failing_new::refused > 0;
      failing_new::granted = -1;

      if (answer.frames.size() < 5) {
        EXPECT_TRUE(short_of_memory) << answer.frames.size() << " replies";
        EXPECT_TRUE(answer.closed || client.closedWithin(kReplyWaitMs)) << "refused, not left";
      } else {
        EXPECT_TRUE(storedOrRefused(answer.frames[1], answer.frames[2], big));
        EXPECT_TRUE(storedOrRefused(answer.frames[3], answer.frames[4], "42"));
      }
      if (lines != "ok\nok on\n" && lines != "error -8 store full\nerror -2 not found\n") {
        EXPECT_TRUE(short_of_memory) << lines;
        EXPECT_TRUE(control.closedWithin(kReplyWaitMs)) << lines;
      }

      RawConnection fresh(dir.file("s.uds"));
      ASSERT_TRUE(fresh.send(helloFrame() + writeFrame("fresh", "1") + readFrame("fresh")));
      Answer served = collect(fresh, 3);
      ASSERT_EQ(served.frames.size(), 3u) << "a fresh client is served afterwards";
      EXPECT_TRUE(isReadReplyOf(served.frames[2], "1"));
      RawConnection fresh_control(dir.file("c.uds"));
      ASSERT_TRUE(fresh_control.send("get fresh\n"));
      EXPECT_EQ(collectLines(fresh_control, 1), "ok 1\n");

      EXPECT_EQ(server.stop(), 0);
      if (!short_of_memory) break;
    }
  }
}

// Paused, the daemon keeps count of what comes, in memory too: paused and
// resumed, a failed allocation still costs at most one connection.
TEST(ServerWithoutMemory, PausedAFailedAllocationCostsOneConnectionNeverTheDaemon) {
  for (long granted = 0;; granted++) {
    ASSERT_LT(granted, 400) << "more allocations than expected";
    SCOPED_TRACE(std::to_string(granted) + " granted");
    TempDir dir;
    failing_new::refused = 0;
    ServerThread server(dir, 0, granted);

    RawConnection admin(dir.file("c.uds"));
    admin.send("pause\n");
    bool paused = collectLines(admin, 1) == "ok\n";
    RawConnection a(dir.file("s.uds")), b(dir.file("s.uds"));
    a.send(helloFrame() + writeFrame("k", "a"));
    b.send(helloFrame() + writeFrame("k", "b"));
    RawConnection again(dir.file("c.uds"));
    again.send("resume\n");
    bool resumed = collectLines(again, 1) == "ok\n";
    if (paused && !resumed) {  // the resume itself was refused: ask again, with memory
      failing_new::granted = -1;
      RawConnection last(dir.file("c.uds"));
      last.send("resume\n");
      EXPECT_EQ(collectLines(last, 1), "ok\n");
    }
    Answer from_a = collect(a, 2), from_b = collect(b, 2);
    bool short_of_memory = failing_new::refused > 0;
    failing_new::granted = -1;
    EXPECT_TRUE(short_of_memory || (paused && resumed));
    for (Answer* answer : {&from_a, &from_b}) {
      if (answer->frames.size() == 2)
        EXPECT_TRUE(isWriteReply(answer->frames[1], 0) || isWriteReply(answer->frames[1], -8));
      else
        EXPECT_TRUE(short_of_memory) << answer->frames.size() << " replies";
    }

    RawConnection fresh(dir.file("s.uds"));
    ASSERT_TRUE(fresh.send(helloFrame() + writeFrame("fresh", "1") + readFrame("fresh")));
    Answer served = collect(fresh, 3);
    ASSERT_EQ(served.frames.size(), 3u) << "a fresh client is served afterwards";
    EXPECT_TRUE(isReadReplyOf(served.frames[2], "1"));
    EXPECT_EQ(server.stop(), 0);
    if (!short_of_memory) break;
  }
}

}  // namespace
