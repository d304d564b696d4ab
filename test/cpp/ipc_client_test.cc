// The client library against a real tarvexd.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "DUVA_IPC_NS_API.h"
#include "support.h"

namespace {

using ClientPtr = std::unique_ptr<_IPC_NS_Client, decltype(&dv_ipc_ns_close)>;

// The returned pointer owns the client and closes it when it goes out of scope. After a failed
// open it holds null, and unique_ptr does not run its deleter on null.
ClientPtr openClient(const std::string& path) {
  return ClientPtr(dv_ipc_ns_open_path(path.c_str()), &dv_ipc_ns_close);
}

// Gives each test its own folder, daemon and open client. Members are destroyed in reverse order:
// the client closes first, then the daemon is stopped, and the folder holding the socket goes
// last.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = std::make_unique<Daemon>(daemonArgs(socket));
    ASSERT_TRUE(daemon->started());
    client = openClient(socket);
    ASSERT_NE(client, nullptr);
  }
  int32_t read(std::string& out, int32_t size = 50, const char* name = "v") {
    // Filled with '#' rather than zeros, so a reply without its terminating NUL shows up as
    // trailing '#' characters. strnlen keeps the scan inside the buffer in that case.
    std::vector<char> buf(size_t(size), '#');
    int32_t status = dv_ipc_ns_read_var(client.get(), buf.data(), size, name);
    out.assign(buf.data(), strnlen(buf.data(), buf.size()));
    return status;
  }
  TempDir dir;
  std::string socket = dir.file("s.uds");
  std::unique_ptr<Daemon> daemon;
  ClientPtr client{nullptr, &dv_ipc_ns_close};
};

TEST_F(Library, ValuesRoundTrip) {
  struct Case {
    const char* what;
    std::string value;
    // Buffer size given to the read, counting the terminating NUL: 49 bytes of text just fit 50,
    // and the longest value needs DV_IPC_NS_VALUE_MAX + 1.
    int32_t size;
  } cases[] = {
      {"empty", "", 50},
      {"49 bytes fill a 50-byte buffer", std::string(49, 'x'), 50},
      {"non-ASCII", "gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac", 50},
      {"the longest value", std::string(DV_IPC_NS_VALUE_MAX, 'y'), DV_IPC_NS_VALUE_MAX + 1},
  };
  for (const auto& c : cases) {
    // The cases overwrite one variable with differing values, so a read that returned the previous
    // one would fail the comparison.
    ASSERT_EQ(dv_ipc_ns_write_var(client.get(), "v", c.value.c_str()), DV_IPC_NS_OK) << c.what;
    std::string got;
    ASSERT_EQ(read(got, c.size), DV_IPC_NS_OK) << c.what;
    EXPECT_EQ(got, c.value) << c.what;
  }
}

TEST_F(Library, AValueTooLongForTheBufferIsRefusedNotCut) {
  ASSERT_EQ(dv_ipc_ns_write_var(client.get(), "v", std::string(50, 'x').c_str()), DV_IPC_NS_OK);
  // Ten bytes larger than the size passed to the read, so bytes written past the stated 50 would
  // be noticed too.
  char buf[60];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(dv_ipc_ns_read_var(client.get(), buf, 50, "v"), DV_IPC_NS_ERR_BUFFER_TOO_SMALL);
  for (char ch : buf) ASSERT_EQ(ch, '#');  // nothing written at all
  std::string got;
  EXPECT_EQ(read(got, 51), DV_IPC_NS_OK);  // and the client is still usable
  EXPECT_EQ(got.size(), 50u);
}

TEST_F(Library, FailuresHaveTheirOwnStatusAndKeepTheClient) {
  // One byte past each limit, the shortest lengths that have to be refused.
  std::string long_name(DV_IPC_NS_NAME_MAX + 1, 'n'), long_value(DV_IPC_NS_VALUE_MAX + 1, 'v');
  char buf[50];
  struct Case {
    const char* what;
    // The calls run while the array is being initialised, from top to bottom and on one client;
    // the loop below only compares the results.
    int32_t status, expected;
  } cases[] = {
      {"unknown name", dv_ipc_ns_read_var(client.get(), buf, 50, "nobody"),
       DV_IPC_NS_ERR_NOT_FOUND},
      {"empty name, read", dv_ipc_ns_read_var(client.get(), buf, 50, ""),
       DV_IPC_NS_ERR_INVALID_NAME},
      {"empty name, write", dv_ipc_ns_write_var(client.get(), "", "v"), DV_IPC_NS_ERR_INVALID_NAME},
      {"name too long", dv_ipc_ns_read_var(client.get(), buf, 50, long_name.c_str()),
       DV_IPC_NS_ERR_NAME_TOO_LONG},
      {"value too long", dv_ipc_ns_write_var(client.get(), "v", long_value.c_str()),
       DV_IPC_NS_ERR_VALUE_TOO_LONG},
      {"no buffer", dv_ipc_ns_read_var(client.get(), nullptr, 50, "v"),
       DV_IPC_NS_ERR_INVALID_ARGUMENT},
      {"size 0", dv_ipc_ns_read_var(client.get(), buf, 0, "v"), DV_IPC_NS_ERR_INVALID_ARGUMENT},
      {"no name", dv_ipc_ns_read_var(client.get(), buf, 50, nullptr),
       DV_IPC_NS_ERR_INVALID_ARGUMENT},
      {"no value", dv_ipc_ns_write_var(client.get(), "v", nullptr), DV_IPC_NS_ERR_INVALID_ARGUMENT},
      {"no client", dv_ipc_ns_read_var(nullptr, buf, 50, "v"), DV_IPC_NS_ERR_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  EXPECT_EQ(dv_ipc_ns_write_var(client.get(), "v", "still fine"), DV_IPC_NS_OK);
}

TEST_F(Library, AnAcknowledgedWriteIsSeenByEveryOtherClient) {
  ClientPtr other = openClient(socket);
  ASSERT_NE(other, nullptr);
  // The write has returned before the other client asks, so the read gets one attempt, without
  // waiting or retrying.
  ASSERT_EQ(dv_ipc_ns_write_var(client.get(), "shared", "from one"), DV_IPC_NS_OK);
  char buf[50];
  ASSERT_EQ(dv_ipc_ns_read_var(other.get(), buf, 50, "shared"), DV_IPC_NS_OK);
  EXPECT_STREQ(buf, "from one");
}

TEST_F(Library, LostConnectionIsFinalForTheClient) {
  // SIGUSR1 makes the daemon drop its clients but go on running, so the fresh client below needs
  // no restart; SIGKILL ends the process itself.
  for (int sig : {SIGUSR1, SIGKILL}) {
    ClientPtr c = openClient(socket);
    ASSERT_NE(c, nullptr);
    daemon->signal(sig);
    if (sig == SIGKILL) daemon->wait();
    char buf[50];
    int32_t first = DV_IPC_NS_OK;
    // SIGUSR1 is handled asynchronously: the drop is seen within a few calls.
    for (int i = 0; i < 200 && first == DV_IPC_NS_OK; i++) {
      first = dv_ipc_ns_write_var(c.get(), "v", "x");
      // 200 tries with 10 ms between them give the daemon about two seconds to drop the
      // connection.
      if (first == DV_IPC_NS_OK) usleep(10000);
    }
    EXPECT_EQ(first, DV_IPC_NS_LOST_CONNECTION) << "signal " << sig;
    if (sig == SIGKILL) {  // a fresh daemon on the same path does not revive it
      // wait() has already recorded the old daemon's exit code, so destroying the old object here
      // sends no signal.
      daemon = std::make_unique<Daemon>(daemonArgs(socket));
      ASSERT_TRUE(daemon->started());
    }
    EXPECT_EQ(dv_ipc_ns_read_var(c.get(), buf, 50, "v"), DV_IPC_NS_LOST_CONNECTION);
    EXPECT_EQ(dv_ipc_ns_write_var(c.get(), "v", "x"), DV_IPC_NS_LOST_CONNECTION);
    ClientPtr fresh = openClient(socket);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(dv_ipc_ns_write_var(fresh.get(), "v", "x"), DV_IPC_NS_OK);
  }
}

TEST(LibraryOpen, ReturnsNullWhereNoDriverAnswers) {
  TempDir dir;
  std::ofstream(dir.file("regular")) << "not a socket";
  mkdir(dir.file("directory").c_str(), 0700);
  // A socket file whose daemon is gone.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, dir.file("stale").c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing the descriptor does not remove the file that bind made, so a socket path with no
  // listener stays behind.
  close(fd);
  // The file name alone is as long as sun_path, so with the folder in front the path cannot fit a
  // socket address.
  std::string too_long = dir.path() + "/" + std::string(sizeof addr.sun_path, 'x');
  for (const std::string& path : {dir.file("missing"), dir.file("regular"), dir.file("directory"),
                                  dir.file("stale"), too_long, std::string()}) {
    EXPECT_EQ(dv_ipc_ns_open_path(path.c_str()), nullptr) << path;
  }
  EXPECT_EQ(dv_ipc_ns_open_path(nullptr), nullptr);
  dv_ipc_ns_close(nullptr);  // ignored
}

TEST(LibraryOpen, TheSocketIsCloseOnExec) {
  TempDir dir;
  Daemon daemon(daemonArgs(dir.file("s.uds")));
  ASSERT_TRUE(daemon.started());
  ClientPtr c = openClient(dir.file("s.uds"));
  ASSERT_NE(c, nullptr);
  int cloexec = 0, sockets = 0;
  // The daemon is a separate process, so the sockets found here are the test process's own, the
  // client's among them.
  for (int fd = 3; fd < 1024; fd++) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockets++;
    if (fcntl(fd, F_GETFD) & FD_CLOEXEC) cloexec++;
  }
  // Without this, finding no socket at all would pass the next check as 0 == 0.
  EXPECT_GE(sockets, 1);
  EXPECT_EQ(cloexec, sockets);
}

}  // namespace
