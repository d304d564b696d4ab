// tarvexd's deadlines: a client that owes the daemon a greeting, the rest of a
// frame or the reading of its replies is dropped, with a note that says which.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "support.h"

namespace {

// Asks for SIGUSR2's report until it counts no clients (bounded); returns how
// many of them it says have a deadline running, or -1.
int deadlinesOnceIdle(Daemon& daemon) {
  // Group 1 is the number of clients and group 2 the number of those on a deadline; the first
  // decides whether the second means anything yet.
  std::regex report("(\\d+) clients, (\\d+) with a deadline running");
  for (int attempt = 0; attempt < 50; attempt++) {
    // The size is taken before the signal, so only text written afterwards is searched and an
    // older report cannot be mistaken for the new one.
    size_t seen = daemon.stderrText().size();
    daemon.signal(SIGUSR2);
    for (int i = 0; i < 50 && daemon.stderrText().size() == seen; i++) usleep(10000);
    std::string fresh = daemon.stderrText().substr(seen);
    std::smatch m;
    // The daemon may not have noticed a disconnect yet, so a report that still counts clients is
    // dropped and asked for again. A report of "0 clients, 1 with a deadline running" returns 1,
    // which is the leak the callers look for.
    if (std::regex_search(fresh, m, report) && m[1] == "0") return std::stoi(m[2]);
    usleep(20000);
  }
  return -1;
}

class Deadlines : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.started()); }
  TempDir dir;
  std::string socket = dir.file("s.uds");
  Daemon daemon{daemonArgs(socket, {"--stall-timeout", "300"})};
};

TEST_F(Deadlines, AClientThatNeverGreetsIsDropped) {
  RawConnection silent(socket), half_hello(socket);
  // Part of a greeting is still no greeting: this connection falls under the same deadline as the
  // silent one, not under the one for incomplete frames.
  ASSERT_TRUE(half_hello.send(helloFrame().substr(0, 6)));
  EXPECT_TRUE(silent.closedWithin(3000));
  EXPECT_TRUE(half_hello.closedWithin(3000));
  EXPECT_TRUE(saysWithin(daemon, "no greeting within 300 ms", 1000)) << daemon.stderrText();
}

TEST_F(Deadlines, AGreetedIdleClientIsKept) {
  RawConnection idle(socket);
  ASSERT_TRUE(idle.send(helloFrame()));
  ASSERT_FALSE(idle.receive(2000).empty());
  // 1800 ms is six times the stall timeout, so a greeting deadline left running after the hello
  // would have fired by now.
  EXPECT_FALSE(idle.closedWithin(1800));
  ASSERT_TRUE(idle.send(readFrame("v")));
  EXPECT_FALSE(idle.receive(2000).empty());
}

TEST_F(Deadlines, TheCountOfClientsOnADeadlineGoesBackToZero) {
  struct Case {
    const char* what;
    std::function<void(RawConnection&)> act;
  } cases[] = {
      {"disconnected mid-frame",
       [](RawConnection& c) {
         ASSERT_TRUE(c.send(helloFrame() + readFrame("v").substr(0, 5)));
         ::shutdown(c.fd(), SHUT_RDWR);
       }},
      {"disconnected before greeting", [](RawConnection& c) { ::shutdown(c.fd(), SHUT_RDWR); }},
      {"dropped by SIGUSR1 mid-frame",
       [this](RawConnection& c) {
         ASSERT_TRUE(c.send(helloFrame() + readFrame("v").substr(0, 5)));
         // The reply proves that the greeting was handled before the signal goes out, so it is a
         // greeted client that gets dropped.
         ASSERT_FALSE(c.receive(2000).empty());
         daemon.signal(SIGUSR1);
         ASSERT_TRUE(c.closedWithin(2000));
       }},
      {"dropped for a bad frame after half of one",
       [](RawConnection& c) {
         // The length is given because a plain C string would end at the first zero byte. These
         // two bytes are half of a four-byte length; the next two complete a length of 0, which is
         // refused.
         ASSERT_TRUE(c.send(helloFrame() + std::string("\0\0", 2)));
         ASSERT_FALSE(c.receive(2000).empty());
         ASSERT_TRUE(c.send(std::string("\0\0", 2)));
         ASSERT_TRUE(c.closedWithin(2000));
       }},
  };
  for (const auto& c : cases) {
    {
      RawConnection client(socket);
      ASSERT_TRUE(client.connected()) << c.what;
      c.act(client);
    }
    EXPECT_EQ(deadlinesOnceIdle(daemon), 0) << c.what << "\n" << daemon.stderrText();
  }
}

TEST_F(Deadlines, AClientThatReadsNoRepliesIsDroppedForThat) {
  RawConnection flood(socket);
  ASSERT_TRUE(flood.send(helloFrame()));
  std::string burst;
  for (int i = 0; i < 2000; i++) burst += readFrame("v");
  // One unbroken stream of requests, until the daemon stops taking them.
  size_t off = 0;
  for (int i = 0; i < 10000; i++) {
    // MSG_DONTWAIT makes a full socket return an error instead of blocking the test for good once
    // the daemon stops reading.
    ssize_t n =
        ::send(flood.fd(), burst.data() + off, burst.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    // The next send goes on at the byte where the kernel stopped, wrapping at the end of the
    // burst, so frames stay whole across partial sends.
    off = (off + size_t(n)) % burst.size();
  }
  EXPECT_TRUE(saysWithin(daemon, "replies not read for 300 ms", 4000)) << daemon.stderrText();
  // The stream may well stop inside a frame, but the daemon is the one not reading, so the note
  // must blame the unread replies.
  EXPECT_EQ(daemon.stderrText().find("frame incomplete"), std::string::npos);
  EXPECT_TRUE(flood.closedWithin(2000));
}

}  // namespace
