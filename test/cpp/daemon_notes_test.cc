// tarvexd's notes on stderr never hold up serving, and a flood of them is
// summarised rather than written out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "DUVA_IPC_NS_API.h"
#include "support.h"

namespace {

constexpr int kBadClients = 2000;

// A connection that is refused, not waited for, once the daemon's backlog is
// full: a daemon that stops accepting must fail the test, not hang it.
int connectNow(const std::string& path) {
  return connectTo(path, SOCK_NONBLOCK);
}

// Each client sends a zero-length frame after its greeting; false when the
// daemon stops taking connections for more than a second.
bool sendBadFrames(const std::string& socket, int clients) {
  std::string bytes = helloFrame() + std::string(4, '\0');
  for (int i = 0, refused = 0; i < clients;) {
    int fd = connectNow(socket);
    if (fd < 0) {
      if (++refused > 100) return false;
      usleep(10000);
      continue;
    }
    refused = 0;
    bool sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    close(fd);
    if (!sent) return false;
    i++;
  }
  return true;
}

TEST(Notes, AStderrNobodyReadsDoesNotStopServing) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  DaemonLaunch launch;
  launch.stderr_full = true;
  Daemon daemon(daemonArgs(socket), launch);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(sendBadFrames(socket, kBadClients));
  EXPECT_TRUE(serves(socket));  // bounded by the library's own timeout
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << "a note that cannot be written never holds up stopping";
}

TEST(Notes, AFloodOfNotesIsSummarised) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  Daemon daemon(daemonArgs(socket));
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(sendBadFrames(socket, kBadClients));
  EXPECT_TRUE(serves(socket));
  std::string notes;
  for (int i = 0;
       i < 100 && (notes = daemon.stderrText()).find("more notes dropped") == std::string::npos;
       i++)
    usleep(20000);
  EXPECT_NE(notes.find("more notes dropped"), std::string::npos) << notes;
  long lines = std::count(notes.begin(), notes.end(), '\n');
  EXPECT_LT(lines, kBadClients / 4) << notes;
  EXPECT_NE(notes.find("outside 1.."), std::string::npos) << "the first notes are written";
}

}  // namespace
