// One user's connections cannot take every client slot: past its share, the
// daemon turns that user away, says so, and still serves everyone else.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support.h"
#include "user_shares.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kReplyMs = 3000;

// Sends one byte (what became of a connection) and, when it was greeted, the
// connection itself.
void handOver(int channel, char what, int fd) {
  char cmsg[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&what, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = cmsg;
    msg.msg_controllen = sizeof cmsg;
    cmsghdr* h = CMSG_FIRSTHDR(&msg);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(h), &fd, sizeof fd);
  }
  while (sendmsg(channel, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// What `count` connections made one after the other by `uid` came to: the
// greeted ones, still open (the caller closes them), and how many were closed
// without a greeting. The peer's user is fixed when it connects, so the
// connections stay the other user's in this process.
struct Attempts {
  std::vector<int> greeted;
  int refused = 0;
  int failed = 0;
  ~Attempts() {
    for (int fd : greeted) close(fd);
  }
};

void connectAs(uid_t uid, const std::string& socket, int count, Attempts& out) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  std::string hello = helloFrame();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  pid_t pid = fork();
  if (pid == 0) {  // only system calls from here on
    close(pair[0]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    for (int i = 0; i < count; i++) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        handOver(pair[1], 'x', -1);
        continue;
      }
      char reply[64];
      pollfd p{fd, POLLIN, 0};
      bool greeted =
          ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size()) &&
          poll(&p, 1, kReplyMs) == 1 && recv(fd, reply, sizeof reply, 0) > 0;
      handOver(pair[1], greeted ? 'g' : 'r', greeted ? fd : -1);
      close(fd);
    }
    _exit(0);
  }
  close(pair[1]);
  for (int i = 0; i < count; i++) {
    char what = 0;
    char cmsg[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&what, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cmsg;
    msg.msg_controllen = sizeof cmsg;
    if (recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) <= 0) break;  // the child is gone
    cmsghdr* h = CMSG_FIRSTHDR(&msg);
    if (what == 'g' && h && h->cmsg_type == SCM_RIGHTS) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
      out.greeted.push_back(fd);
    } else if (what == 'r') {
      out.refused++;
    } else {
      out.failed++;
    }
  }
  close(pair[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child as user " << uid;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(UserShare, OneUserCannotTakeEverySlotAndTheOthersAreStillServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr int kTurnedAway = 20;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int share;
  } cases[] = {
      {"the default, three quarters of the slots", {"--max-clients", "8"}, 6},
      {"a share given", {"--max-clients", "8", "--max-clients-per-user", "3"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // so that the other user reaches the socket
    std::string socket = dir.file("s.uds");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--mode", "0666"});
    Daemon daemon(daemonArgs(socket, args));
    ASSERT_TRUE(daemon.started()) << daemon.stderrText();

    Attempts nobody;
    connectAs(kNobody, socket, c.share + kTurnedAway, nobody);
    EXPECT_EQ(nobody.failed, 0);
    EXPECT_EQ(int(nobody.greeted.size()), c.share);
    EXPECT_EQ(nobody.refused, kTurnedAway);
    std::string says = "user 65534 holds " + std::to_string(c.share) +
                       " of the 8 client slots, its share; refusing new connections from it";
    EXPECT_TRUE(saysWithin(daemon, says, 2000)) << daemon.stderrText();
    EXPECT_LT(count(daemon.stderrText(), "refusing new connections"), size_t(kTurnedAway))
        << "one note for a burst, not one per connection";

    EXPECT_TRUE(serves(socket)) << "another user (root) still gets a slot";

    // A connection that leaves gives its slot back to its user.
    close(nobody.greeted.back());
    nobody.greeted.pop_back();
    Attempts again;
    for (int i = 0; i < 100 && again.greeted.empty(); i++) {
      connectAs(kNobody, socket, 1, again);
      if (again.greeted.empty()) usleep(20000);  // until the daemon has seen it go
    }
    EXPECT_EQ(again.greeted.size(), 1u);
  }
}

// Whenever there is more than one slot, the default share leaves at least one
// for the other users; a daemon of one slot serves whoever comes first.
TEST(UserShare, TheDefaultShareLeavesASlotForOthersAtEverySize) {
  struct Case {
    size_t max_clients, share;
  } cases[] = {
      {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {8, 6}, {12, 9}, {4096, 3072},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UserShares::defaultFor(c.max_clients), c.share) << "--max-clients " << c.max_clients;
}

TEST(UserShare, AtSmallSizesOneUserLeavesTheOthersASlot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr int kBeyond = 2;
  for (int max = 1; max <= 8; max++) {
    SCOPED_TRACE("--max-clients " + std::to_string(max));
    int share = int(UserShares::defaultFor(size_t(max)));
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string socket = dir.file("s.uds");
    Daemon daemon(daemonArgs(socket, {"--max-clients", std::to_string(max), "--mode", "0666"}));
    ASSERT_TRUE(daemon.started()) << daemon.stderrText();
    Attempts nobody;
    connectAs(kNobody, socket, max + kBeyond, nobody);
    EXPECT_EQ(nobody.failed, 0);
    EXPECT_EQ(int(nobody.greeted.size()), share);
    EXPECT_EQ(nobody.refused, max + kBeyond - share);
    if (max > 1)
      EXPECT_TRUE(serves(socket)) << "another user (root) still gets a slot";
    else
      EXPECT_FALSE(serves(socket)) << "the one slot is taken";
  }
}

}  // namespace
