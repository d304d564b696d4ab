// tarvexd as its clients and its operators meet it.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "DUVA_IPC_NS_API.h"
#include "support.h"

namespace {

// Each value is compared with what daemon.wait() returns, so these must match the daemon's own
// exit statuses. The path status covers both a file that is not a socket and a daemon already
// listening there.
constexpr int kExitUsage = 2, kExitVarsFile = 3, kExitPathInUse = 4;

// Gives each test a fresh daemon in its own directory. Members are built in declaration order and
// destroyed in reverse: socket needs dir, daemon needs socket, and the daemon is gone before its
// directory is. The stall timeout is kept far below the 3000 that the half-frame test waits for a
// close.
class Robustness : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may assume a running daemon.
  void SetUp() override { ASSERT_TRUE(daemon.started()); }
  TempDir dir;
  std::string socket = dir.file("s.uds");
  Daemon daemon{daemonArgs(socket, {"--stall-timeout", "300"})};
};

TEST_F(Robustness, ABadClientIsDroppedAndTheOthersKeepBeingServed) {
  // As a length prefix, four 0xff bytes read as 4294967295 in either byte order.
  std::string big(4, '\xff');
  // The malformed case passes its size, 7, explicitly because the literal starts with NUL bytes
  // and would otherwise become an empty string. Its prefix announces 3 bytes and 3 follow, so the
  // length is right and only the body is bad.
  struct Case {
    const char* what;
    std::string bytes;
    const char* note;
  } cases[] = {
      {"a request before the greeting", readFrame("v"), "unexpected frame"},
      {"a malformed body", helloFrame() + std::string("\0\0\0\x03\x02\x00\x05", 7), "malformed"},
      {"an oversized length", helloFrame() + big, "outside 1.."},
      {"a zero length", helloFrame() + std::string(4, '\0'), "outside 1.."},
      {"a second greeting", helloFrame() + helloFrame(), "unexpected frame"},
  };
  for (const auto& c : cases) {
    RawConnection bad(socket);
    ASSERT_TRUE(bad.send(c.bytes)) << c.what;
    EXPECT_TRUE(bad.closedWithin(2000)) << c.what;
    EXPECT_TRUE(serves(socket)) << c.what;
    EXPECT_NE(daemon.stderrText().find(c.note), std::string::npos) << c.what;
  }
}

TEST_F(Robustness, HalfAFrameNeitherStallsOthersNorLingers) {
  // The two clients fail differently: stuck stays open and silent until the timeout, while gone
  // hangs up partway through a frame.
  RawConnection stuck(socket), gone(socket);
  std::string frame = readFrame("v");
  // Three bytes do not even complete the four-byte length, so the daemon cannot yet know how much
  // to expect.
  ASSERT_TRUE(stuck.send(helloFrame() + frame.substr(0, 3)));
  ASSERT_TRUE(gone.send(helloFrame()));
  ASSERT_FALSE(gone.receive(2000).empty());
  // Five bytes are the whole length and one byte of the body, so the hang-up falls inside a frame.
  ASSERT_TRUE(gone.send(frame.substr(0, 5)));
  ::shutdown(gone.fd(), SHUT_RDWR);
  EXPECT_TRUE(serves(socket));
  EXPECT_TRUE(stuck.closedWithin(3000));  // dropped after the stall timeout
  EXPECT_TRUE(serves(socket));
  std::string notes = daemon.stderrText();
  EXPECT_NE(notes.find("frame incomplete"), std::string::npos) << notes;
  EXPECT_NE(notes.find("in the middle of a frame"), std::string::npos) << notes;
}

TEST_F(Robustness, AClientThatNeverReadsItsRepliesIsHeldBackNotServedForever) {
  RawConnection flood(socket);
  std::string burst;
  for (int i = 0; i < 2000; i++) burst += readFrame("v");
  ASSERT_TRUE(flood.send(helloFrame()));
  // Send until the daemon stops reading: the socket buffers fill up.
  int sent = 0;
  // MSG_DONTWAIT turns a full buffer into a failed send, which ends the loop. The cap of 200
  // bursts, 400000 requests, keeps the test finite if the daemon never stops reading.
  while (sent < 200 &&
         ::send(flood.fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
    sent++;
  EXPECT_LT(sent, 200);
  EXPECT_TRUE(serves(socket));
}

TEST_F(Robustness, AThousandClientsAtOnce) {
  std::vector<_IPC_NS_Client*> clients;
  for (int i = 0; i < 1000; i++) {
    clients.push_back(dv_ipc_ns_open_path(socket.c_str()));
    ASSERT_NE(clients.back(), nullptr) << i;
  }
  // All writes finish before the first read, so every variable exists whichever client asks for
  // it.
  for (size_t i = 0; i < clients.size(); i++)
    ASSERT_EQ(dv_ipc_ns_write_var(clients[i], ("v" + std::to_string(i)).c_str(),
                                  std::to_string(i * 7).c_str()),
              DV_IPC_NS_OK);
  for (size_t i = 0; i < clients.size(); i++) {
    char buf[50];
    // The modulo wraps the last client round to the first: client 0 expects "7" from v1, and
    // client 999 expects "0" from v0.
    size_t other = (i + 1) % clients.size();  // each reads another client's write
    ASSERT_EQ(dv_ipc_ns_read_var(clients[i], buf, 50, ("v" + std::to_string(other)).c_str()),
              DV_IPC_NS_OK);
    EXPECT_EQ(std::string(buf), std::to_string(other * 7));
  }
  for (auto* c : clients) dv_ipc_ns_close(c);
}

TEST_F(Robustness, TenThousandConnectionsDoNotStopItServingItsClients) {
  // The limit is changed after SetUp has launched the daemon, so it applies to this process and
  // not to the running daemon.
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 10100);
  setrlimit(RLIMIT_NOFILE, &lim);
  // Read back because setrlimit may have failed; the flood follows the limit really in force. 100
  // descriptors are left for everything else: a limit of 10100 gives 10000 connections, one of
  // 4096 gives 3996.
  getrlimit(RLIMIT_NOFILE, &lim);
  size_t flood = std::min<size_t>(10000, lim.rlim_cur - 100);
  // Opened before the flood, so it tests that an established client is still served, not that a
  // new one gets in.
  _IPC_NS_Client* regular = dv_ipc_ns_open_path(socket.c_str());
  ASSERT_NE(regular, nullptr);
  std::vector<std::unique_ptr<RawConnection>> hog;
  for (size_t i = 0; i < flood; i++) hog.push_back(std::make_unique<RawConnection>(socket));
  char buf[50];
  EXPECT_EQ(dv_ipc_ns_write_var(regular, "during", "flood"), DV_IPC_NS_OK);
  EXPECT_EQ(dv_ipc_ns_read_var(regular, buf, 50, "during"), DV_IPC_NS_OK);
  // With a low descriptor limit the flood stays smaller, and then no refusal is demanded.
  if (flood > 4096) {
    EXPECT_NE(daemon.stderrText().find("refusing new connections"), std::string::npos);
  }
  hog.clear();
  // Room again once the daemon has seen them go, which takes it a moment.
  bool served = false;
  for (int i = 0; i < 200 && !(served = serves(socket)); i++) usleep(10000);
  EXPECT_TRUE(served);
  dv_ipc_ns_close(regular);
}

TEST(DaemonLatency, EveryReplyIsHeldBack) {
  TempDir dir;
  Daemon daemon(daemonArgs(dir.file("s.uds"), {"--latency", "200"}));
  ASSERT_TRUE(daemon.started());
  _IPC_NS_Client* c = dv_ipc_ns_open_path(dir.file("s.uds").c_str());
  ASSERT_NE(c, nullptr);
  char buf[50];
  // The variable does not exist yet, so this also shows that the reply to a failed read is
  // delayed. The bound is 10 below the latency to allow for timer rounding.
  EXPECT_GE(millisecondsOf([&] { dv_ipc_ns_read_var(c, buf, 50, "v"); }), 190);
  EXPECT_GE(millisecondsOf([&] { dv_ipc_ns_write_var(c, "v", "x"); }), 190);
  dv_ipc_ns_close(c);
}

// Starts no daemon itself, since the tests must first arrange what lies at the socket path.
class SocketFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::string socket = dir.file("s.uds");
};

TEST_F(SocketFile, AStaleSocketIsReplaced) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing the descriptor does not unlink the bound path, which leaves a socket file with no
  // listener.
  close(fd);
  Daemon daemon(daemonArgs(socket));
  ASSERT_TRUE(daemon.started());
  EXPECT_TRUE(serves(socket));
}

TEST_F(SocketFile, WhatIsNotItsOwnIsLeftAlone) {
  std::string target = dir.file("target");
  std::ofstream(target) << "precious";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a regular file", [&] { std::ofstream(socket) << "precious"; }},
      {"a symlink", [&] { ASSERT_EQ(symlink(target.c_str(), socket.c_str()), 0); }},
      {"a dangling symlink",
       [&] { ASSERT_EQ(symlink(dir.file("nowhere").c_str(), socket.c_str()), 0); }},
      {"a directory", [&] { ASSERT_EQ(mkdir(socket.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    c.make();
    struct stat before, after;
    // lstat looks at a symlink itself, not its target. It also catches a failed make(), whose
    // ASSERT only returns from the lambda.
    ASSERT_EQ(lstat(socket.c_str(), &before), 0);
    Daemon daemon(daemonArgs(socket));
    EXPECT_FALSE(daemon.started()) << c.what;
    EXPECT_EQ(daemon.wait(), kExitPathInUse) << c.what;
    EXPECT_NE(daemon.stderrText().find("not a socket"), std::string::npos) << c.what;
    ASSERT_EQ(lstat(socket.c_str(), &after), 0) << c.what;
    // The same inode and mode show that the entry was neither replaced nor altered.
    EXPECT_EQ(before.st_ino, after.st_ino) << c.what;
    EXPECT_EQ(before.st_mode, after.st_mode) << c.what;
    // Frees the path for the next case, as symlink and mkdir fail on an existing name. A symlink
    // is removed without touching its target.
    std::filesystem::remove_all(socket);
  }
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious");
}

TEST_F(SocketFile, ALiveDaemonIsNotDisplaced) {
  Daemon first(daemonArgs(socket));
  ASSERT_TRUE(first.started());
  Daemon second(daemonArgs(socket));
  EXPECT_FALSE(second.started());
  EXPECT_EQ(second.wait(), kExitPathInUse);
  EXPECT_NE(second.stderrText().find("already listening"), std::string::npos);
  // The refused daemon must not take the first one's socket file with it when it exits.
  EXPECT_TRUE(serves(socket));
}

TEST_F(SocketFile, ModeIsInForceAndTheFileGoesWithTheDaemon) {
  for (auto [mode, sig] : {std::pair<std::string, int>{"", SIGTERM}, {"0600", SIGINT}}) {
    std::vector<std::string> extra;
    if (!mode.empty()) extra = {"--mode", mode};
    Daemon daemon(daemonArgs(socket, extra));
    ASSERT_TRUE(daemon.started());
    struct stat st;
    // Checked as soon as the daemon reports itself started, so the mode must be in force by then.
    ASSERT_EQ(lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, mode.empty() ? 0660u : 0600u);
    daemon.signal(sig);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_NE(lstat(socket.c_str(), &st), 0) << "socket removed on signal " << sig;
  }
}

// Whether a process of `user` (no supplementary groups) can open a client.
bool userCanConnect(const passwd& user, const std::string& socket) {
  // Dropping root cannot be undone, so it happens in a child. Groups go first and the user last,
  // because after setuid the process could no longer change its groups. _exit keeps the child from
  // running the test process's exit handlers.
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0)
      _exit(2);
    _IPC_NS_Client* c = dv_ipc_ns_open_path(socket.c_str());
    _exit(c ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed identity change (2) and a refused connection (1) both give false; the caller's 0666
  // run tells them apart.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(SocketFile, AnotherUserOutsideTheGroupCannotConnect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const char* name = "tarvex-probe";
  bool created = false;
  if (!getpwnam(name)) {
    ASSERT_EQ(std::system("useradd --system --no-create-home --shell /usr/sbin/nologin "
                          "tarvex-probe >/dev/null 2>&1"),
              0);
    created = true;
  }
  // Copied because later getpwnam calls may overwrite the static record.
  passwd user = *getpwnam(name);
  // A user in the daemon's group would be let in by mode 0660.
  ASSERT_NE(user.pw_gid, getegid());
  chmod(dir.path().c_str(), 0755);  // only the socket's own mode may keep the user out
  {
    Daemon daemon(daemonArgs(socket));
    ASSERT_TRUE(daemon.started());
    EXPECT_FALSE(userCanConnect(user, socket)) << "mode 0660";
    EXPECT_TRUE(serves(socket));
  }
  {
    Daemon daemon(daemonArgs(socket, {"--mode", "0666"}));
    ASSERT_TRUE(daemon.started());
    EXPECT_TRUE(userCanConnect(user, socket)) << "mode 0666, the control";
  }
  // Only an account this test created is deleted.
  if (created) std::system("userdel tarvex-probe >/dev/null 2>&1");
}

TEST(DaemonOptions, BadOptionsAndFilesStopItBeforeItListens) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  // The JSON breaks off after the colon to force a parse error; none.json is never created.
  std::ofstream(dir.file("bad.json")) << "{\"a\": ";
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* says;
  } cases[] = {
      {{"--mode", "999"}, kExitUsage, "--mode"},
      {{"--latency", "-1"}, kExitUsage, "--latency"},
      {{"--bogus"}, kExitUsage, "unknown option"},
      {{"--vars"}, kExitUsage, "wants a value"},
      {{"extra"}, kExitUsage, "unexpected argument"},
      {{"--vars", dir.file("bad.json")}, kExitVarsFile, "line 1, column"},
      {{"--vars", dir.file("none.json")}, kExitVarsFile, "No such file"},
  };
  for (const auto& c : cases) {
    Daemon daemon(daemonArgs(socket, c.args));
    EXPECT_FALSE(daemon.started());
    EXPECT_EQ(daemon.wait(), c.exit) << c.args[0];
    EXPECT_NE(daemon.stderrText().find(c.says), std::string::npos) << daemon.stderrText();
    struct stat st;
    EXPECT_NE(lstat(socket.c_str(), &st), 0) << "nothing listens after " << c.args[0];
  }
}

TEST(DaemonOptions, InitialVariablesAreServed) {
  TempDir dir;
  std::ofstream(dir.file("vars.json")) << R"({"speed": "10", "label": "caf\u00e9"})";
  Daemon daemon(daemonArgs(dir.file("s.uds"), {"--vars", dir.file("vars.json")}));
  ASSERT_TRUE(daemon.started());
  _IPC_NS_Client* c = dv_ipc_ns_open_path(dir.file("s.uds").c_str());
  ASSERT_NE(c, nullptr);
  char buf[50];
  ASSERT_EQ(dv_ipc_ns_read_var(c, buf, 50, "label"), DV_IPC_NS_OK);
  EXPECT_STREQ(buf, "caf\xc3\xa9");
  dv_ipc_ns_close(c);
}

}  // namespace
