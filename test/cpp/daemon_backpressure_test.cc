// Clients that send many requests and read none of the replies: the daemon
// stops reading each once a little of its replies wait, goes on serving
// everyone else, and answers every request in order once the client reads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <vector>

#include "DUVA_IPC_NS_API.h"
#include "support.h"
#include "wire.h"

namespace {

constexpr int kVariables = 30;
constexpr int kCollectMs = 30000;

std::string nameOf(int i) {
  return "big." + std::to_string(i);
}

std::string valueOf(int i) {
  std::string v = std::to_string(i) + ":";
  v.resize(DV_IPC_NS_VALUE_MAX, char('a' + i % 26));
  return v;
}

std::string readReplyOf(const std::string& value) {
  uint8_t frame[TVX_MAX_FRAME];
  size_t n =
      tvx_encode_read_reply(frame, reinterpret_cast<const uint8_t*>(value.data()), value.size());
  return std::string(reinterpret_cast<const char*>(frame), n);
}

std::string helloReply() {
  uint8_t frame[TVX_MAX_FRAME];
  size_t n = tvx_encode_hello_reply(frame, TVX_PROTOCOL_VERSION, TVX_STATUS_OK);
  return std::string(reinterpret_cast<const char*>(frame), n);
}

// Reads until `expected` bytes came, the peer closed or time ran out.
std::string collect(RawConnection& c, size_t expected) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCollectMs);
  std::vector<char> buf(65536);
  while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(c.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), size_t(n));
  }
  return got;
}

// From the SIGUSR2 report: clients with a deadline running, and the bytes of
// replies waiting in the daemon.
bool parseReport(const std::string& line, long* on_deadline, long* waiting) {
  std::smatch m;
  std::regex re("(\\d+) with a deadline running, \\d+ variables, (\\d+) bytes of replies waiting");
  if (!std::regex_search(line, m, re)) return false;
  *on_deadline = std::stol(m[1]);
  *waiting = std::stol(m[2]);
  return true;
}

TEST(BackPressure, ClientsThatReadNothingAreNoLongerReadAndLaterGetEveryReplyInOrder) {
  struct Case {
    const char* what;
    const char* latency;
    int clients;
    int reads;
  } cases[] = {
      {"replies at once", "0", 8, 600},
      // Held-back replies count too; one waits at a time, so fewer requests.
      {"replies held back", "5", 2, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string socket = dir.file("s.uds");
    Daemon daemon(daemonArgs(socket, {"--stall-timeout", "120000", "--latency", c.latency}));
    ASSERT_TRUE(daemon.started()) << daemon.stderrText();
    {
      _IPC_NS_Client* writer = dv_ipc_ns_open_path(socket.c_str());
      ASSERT_NE(writer, nullptr);
      for (int i = 0; i < kVariables; i++)
        ASSERT_EQ(dv_ipc_ns_write_var(writer, nameOf(i).c_str(), valueOf(i).c_str()), DV_IPC_NS_OK);
      dv_ipc_ns_close(writer);
    }

    std::string requests = helloFrame(), expected = helloReply();
    for (int i = 0; i < c.reads; i++) {
      requests += readFrame(nameOf(i % kVariables));
      expected += readReplyOf(valueOf(i % kVariables));
    }
    std::vector<std::unique_ptr<RawConnection>> greedy;
    for (int i = 0; i < c.clients; i++) {
      greedy.push_back(std::make_unique<RawConnection>(socket));
      // Far less than the replies: the socket takes all of it at once.
      ASSERT_TRUE(greedy.back()->send(requests));
    }
    // Each is stuck once its socket is full of replies and its deadline for
    // unread replies runs; by then the daemon has read all it is going to.
    long on_deadline = 0, waiting = -1;
    std::string report;
    for (int i = 0; i < 500 && on_deadline < c.clients; i++) {
      report = reportOf(daemon);
      ASSERT_TRUE(parseReport(report, &on_deadline, &waiting)) << report;
      if (on_deadline < c.clients) usleep(20000);
    }
    ASSERT_EQ(on_deadline, c.clients) << report;
    EXPECT_LE(waiting, long(c.clients) * 2 * TVX_MAX_FRAME)
        << "replies the daemon holds for clients that read none: " << report;

    EXPECT_TRUE(serves(socket)) << "a client that reads its replies is served meanwhile";

    for (int i = 0; i < c.clients; i++) {
      std::string got = collect(*greedy[i], expected.size());
      ASSERT_EQ(got.size(), expected.size()) << "client " << i;
      EXPECT_TRUE(got == expected) << "client " << i << ": replies out of order or changed";
    }
    EXPECT_EQ(daemon.stderrText().find("connection closed"), std::string::npos)
        << daemon.stderrText();
  }
}

}  // namespace
