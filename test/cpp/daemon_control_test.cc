// The control channel: its language, and a daemon driven through it.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "DUVA_IPC_NS_API.h"
#include "control_channel.h"
#include "control_protocol.h"
#include "support.h"
#include "wire.h"

namespace {

using Kind = ControlCommand::Kind;

TEST(ControlProtocol, LinesAreParsedOrRefusedWithAReason) {
  struct Case {
    std::string line;
    Kind kind;
    std::string name, value, error;
    int ms;
  } cases[] = {
      {"set speed 10", Kind::Set, "speed", "10", "", 0},
      {"set a%20b caf%C3%A9", Kind::Set, "a b", "caf\xc3\xa9", "", 0},
      {"set empty ", Kind::Set, "empty", "", "", 0},
      {"get speed\r", Kind::Get, "speed", "", "", 0},
      {"drop-all", Kind::DropAll, "", "", "", 0},
      {"pause", Kind::Pause, "", "", "", 0},
      {"resume", Kind::Resume, "", "", "", 0},
      {"latency 0", Kind::Latency, "", "", "", 0},
      {"latency 60000", Kind::Latency, "", "", "", 60000},
      {"", Kind::Bad, "", "", "unknown command", 0},
      {"SET a b", Kind::Bad, "", "", "unknown command", 0},
      {"get", Kind::Bad, "", "", "get takes 1 argument", 0},
      {"set a", Kind::Bad, "", "", "set takes 2 arguments", 0},
      {"set a b c", Kind::Bad, "", "", "set takes 2 arguments", 0},
      {"set  a b", Kind::Bad, "", "", "set takes 2 arguments", 0},
      {"pause now", Kind::Bad, "", "", "pause takes 0 arguments", 0},
      {"latency 60001", Kind::Bad, "", "", "latency wants 0 to 60000 ms", 0},
      {"latency -1", Kind::Bad, "", "", "latency wants 0 to 60000 ms", 0},
      {"latency 1e3", Kind::Bad, "", "", "latency wants 0 to 60000 ms", 0},
      {"latency 99999999999", Kind::Bad, "", "", "latency wants 0 to 60000 ms", 0},
      {"get a%", Kind::Bad, "", "", "badly encoded name", 0},
      {"get a%4", Kind::Bad, "", "", "badly encoded name", 0},
      {"get a%zz", Kind::Bad, "", "", "badly encoded name", 0},
      {"get caf\xc3\xa9", Kind::Bad, "", "", "badly encoded name", 0},
      {std::string("get a\0b", 7), Kind::Bad, "", "", "badly encoded name", 0},
      {"set a b\tc", Kind::Bad, "", "", "badly encoded value", 0},
  };
  for (const auto& c : cases) {
    ControlCommand got = parseControlLine(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.error, c.error) << c.line;
    if (c.kind == Kind::Bad) continue;
    EXPECT_EQ(got.name, c.name) << c.line;
    EXPECT_EQ(got.value, c.value) << c.line;
    EXPECT_EQ(got.latency_ms, c.ms) << c.line;
  }
}

TEST(ControlProtocol, EveryByteSurvivesEncoding) {
  std::string all;
  for (int b = 0; b < 256; b++) all += char(b);
  std::string encoded = percentEncode(all), decoded;
  EXPECT_EQ(encoded.find_first_of(" \n\r\t"), std::string::npos);
  ASSERT_TRUE(percentDecode(encoded, decoded));
  EXPECT_EQ(decoded, all);
  EXPECT_EQ(percentEncode("plain-name_1.x"), "plain-name_1.x");
}

// A line-at-a-time client of the control socket.
class ControlClient {
 public:
  explicit ControlClient(const std::string& path) : raw_(path) {}
  bool connected() const { return raw_.connected(); }
  // The reply to `line`, without its newline; "" when none came in time.
  std::string ask(const std::string& line) {
    // Sent or not: a connection turned away may be closed already, with its
    // answer still there to read.
    raw_.send(line + "\n");
    return nextLine();
  }
  std::string nextLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t end;
    while ((end = buffered_.find('\n')) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      buffered_ += raw_.receive(50);
    if (end == std::string::npos) return "";
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
  }
  RawConnection& raw() { return raw_; }

 private:
  RawConnection raw_;
  std::string buffered_;
};

class Control : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.started()); }
  TempDir dir;
  std::string socket = dir.file("s.uds");
  std::string control = dir.file("control.uds");
  Daemon daemon{daemonArgs(socket, {"--control", control, "--stall-timeout", "300"})};
};

TEST_F(Control, CommandsAreAnsweredAndMistakesRefused) {
  ControlClient admin(control);
  ASSERT_TRUE(admin.connected());
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"set speed 10", "ok"},
      {"get speed", "ok 10"},
      {"set label caf%C3%A9%20au%0Alait", "ok"},
      {"get label", "ok caf%C3%A9%20au%0Alait"},
      {"set empty ", "ok"},
      {"get empty", "ok "},
      {"get missing", "error -2 not found"},
      {"set a%00b v", "error -3 invalid name"},
      {"set " + std::string(256, 'n') + " v", "error -4 name too long"},
      {"set n " + std::string(4096, 'v'), "error -5 value too long"},
      {"set n a%00", "error -6 invalid value"},
      {"get ", "error -3 invalid name"},
      {"frobnicate", "error unknown command"},
      {"set a", "error set takes 2 arguments"},
      {"latency soon", "error latency wants 0 to 60000 ms"},
      {"\x01\x02\xff", "error unknown command"},
      {"get speed", "ok 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(admin.ask(c.line), c.reply) << c.line;

  _IPC_NS_Client* client = dv_ipc_ns_open_path(socket.c_str());
  ASSERT_NE(client, nullptr);
  char buf[50];
  ASSERT_EQ(dv_ipc_ns_read_var(client, buf, 50, "label"), DV_IPC_NS_OK);
  EXPECT_STREQ(buf, "caf\xc3\xa9 au\nlait");
  ASSERT_EQ(dv_ipc_ns_write_var(client, "from-client", "yes"), DV_IPC_NS_OK);
  EXPECT_EQ(admin.ask("get from-client"), "ok yes");
  dv_ipc_ns_close(client);
}

TEST_F(Control, ALineTooLongIsRefusedAndTheConnectionClosed) {
  ControlClient admin(control);
  std::string endless(20000, 'x');
  ASSERT_TRUE(admin.raw().send("set a b\n" + endless));
  EXPECT_EQ(admin.nextLine(), "ok");
  EXPECT_EQ(admin.nextLine(), "error line too long; closing");
  EXPECT_TRUE(admin.raw().closedWithin(2000));
  ControlClient again(control);
  EXPECT_EQ(again.ask("get a"), "ok b");
}

TEST_F(Control, PipelinedCommandsAreAnsweredInOrderAndBeforeAHalfClose) {
  ControlClient admin(control);
  std::string lines;
  for (int i = 0; i < 500; i++)
    lines += "set v" + std::to_string(i) + " " + std::to_string(i) + "\n";
  for (int i = 0; i < 500; i++) lines += "get v" + std::to_string(i) + "\n";
  ASSERT_TRUE(admin.raw().send(lines));
  ::shutdown(admin.raw().fd(), SHUT_WR);
  for (int i = 0; i < 500; i++) ASSERT_EQ(admin.nextLine(), "ok") << i;
  for (int i = 0; i < 500; i++) ASSERT_EQ(admin.nextLine(), "ok " + std::to_string(i)) << i;
  EXPECT_TRUE(admin.raw().closedWithin(2000));
}

// Replies past what a connection may leave unread wait for it to read them;
// once it has, the lines already read are answered, with or without more
// input to wake the daemon.
TEST_F(Control, PipelinedCommandsWithLargeRepliesAreAllAnswered) {
  ControlClient admin(control);
  std::string value(4095, '\x01');  // each byte encoded: about 12 KB a reply
  ASSERT_EQ(admin.ask("set big " + percentEncode(value)), "ok");
  for (bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "then half-closed" : "left open");
    ControlClient reader(control);
    std::string lines;
    for (int i = 0; i < 100; i++) lines += "get big\n";
    ASSERT_TRUE(reader.raw().send(lines));
    if (half_close) ::shutdown(reader.raw().fd(), SHUT_WR);
    const std::string reply = "ok " + percentEncode(value);
    for (int i = 0; i < 100; i++) {
      std::string got = reader.nextLine();
      ASSERT_TRUE(got == reply) << "reply " << i << ": " << got.substr(0, 40);
    }
  }
}

// Idle connections holding every slot would shut everyone else out; each is
// told and closed after the stall timeout, and the channel serves again.
TEST_F(Control, IdleConnectionsAreClosedAfterTheStallTimeout) {
  std::vector<std::unique_ptr<ControlClient>> idle;
  for (size_t i = 0; i < ControlChannel::kMaxConnections; i++) {
    idle.push_back(std::make_unique<ControlClient>(control));
    ASSERT_TRUE(idle.back()->connected());
  }
  // One that sent a command and went quiet, and one that left half a line.
  ASSERT_EQ(idle[0]->ask("get missing"), "error -2 not found");
  ASSERT_TRUE(idle[1]->raw().send("get mis"));
  for (size_t i = 0; i < idle.size(); i++) {
    EXPECT_EQ(idle[i]->nextLine(), "error idle for too long; closing") << i;
    EXPECT_TRUE(idle[i]->raw().closedWithin(3000)) << i;
  }
  EXPECT_TRUE(saysWithin(daemon, "idle control connection", 2000)) << daemon.stderrText();
  ControlClient fresh(control);
  EXPECT_EQ(fresh.ask("get missing"), "error -2 not found");
}

TEST_F(Control, DropAllClosesEveryClient) {
  ControlClient admin(control);
  RawConnection a(socket), b(socket);
  ASSERT_TRUE(a.send(helloFrame()));
  ASSERT_FALSE(a.receive(2000).empty());
  EXPECT_EQ(admin.ask("drop-all"), "ok");
  EXPECT_TRUE(a.closedWithin(2000));
  EXPECT_TRUE(b.closedWithin(2000));
  EXPECT_EQ(admin.ask("get missing"), "error -2 not found") << "the channel itself stays";
}

TEST_F(Control, PauseHoldsEveryAnswerWithoutDroppingAnyoneAndResumeGivesThem) {
  ControlClient admin(control);
  RawConnection greeted(socket);
  ASSERT_TRUE(greeted.send(helloFrame()));
  ASSERT_FALSE(greeted.receive(2000).empty());
  EXPECT_EQ(admin.ask("pause"), "ok");
  RawConnection newcomer(socket);
  ASSERT_TRUE(newcomer.connected()) << "still accepting";
  ASSERT_TRUE(newcomer.send(helloFrame()));
  ASSERT_TRUE(greeted.send(readFrame("v")));
  // Longer than the greeting and stall deadlines: waiting on a paused
  // daemon is not the client's fault.
  EXPECT_EQ(greeted.receive(1500), "");
  EXPECT_EQ(newcomer.receive(100), "");
  ControlClient later(control);  // `admin`, idle past the stall timeout, is closed by now
  EXPECT_EQ(later.ask("set v during-pause"), "ok") << "the channel answers while paused";
  EXPECT_EQ(later.ask("resume"), "ok");
  EXPECT_FALSE(greeted.receive(2000).empty());
  EXPECT_FALSE(newcomer.receive(2000).empty());
  EXPECT_EQ(daemon.stderrText().find("no greeting"), std::string::npos) << daemon.stderrText();
}

// True once the daemon has taken every byte sent on `fd` (bounded wait): what
// a Unix socket's sender still has queued is what its peer has not read.
bool takenWithin(int fd, int ms) {
  for (int waited = 0; waited < ms; waited += 5) {
    int queued = -1;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    usleep(5000);
  }
  return false;
}

// Requests held while paused are served on resume in the order they came,
// across connections, whatever the order of the connections themselves: a
// write sent after another lands after it.
TEST_F(Control, HeldRequestsAreServedInTheOrderTheyCameAcrossConnections) {
  struct Send {
    int connection;
    std::string value;
  };
  struct Case {
    const char* what;
    std::vector<Send> sends;
  } cases[] = {
      {"the older connection first", {{0, "a"}, {1, "b"}}},
      {"the newer connection first", {{1, "b"}, {0, "a"}}},
      {"one connection on either side of another", {{0, "a1"}, {1, "b"}, {0, "a2"}}},
      {"three connections, the newest twice", {{2, "c1"}, {0, "a"}, {1, "b"}, {2, "c2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ControlClient admin(control);
    ASSERT_EQ(admin.ask("clear-calls"), "ok");
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < 3; i++) {
      connections.push_back(std::make_unique<RawConnection>(socket));
      ASSERT_TRUE(connections.back()->send(helloFrame()));
      ASSERT_FALSE(connections.back()->receive(2000).empty());
    }
    ASSERT_EQ(admin.ask("pause"), "ok");
    std::string expected_calls;
    for (const auto& s : c.sends) {
      RawConnection& to = *connections[s.connection];
      ASSERT_TRUE(to.send(writeFrame("k", s.value)));
      ASSERT_TRUE(takenWithin(to.fd(), 3000)) << "the daemon reads while paused";
      expected_calls += " w k " + s.value;
    }
    ASSERT_EQ(admin.ask("resume"), "ok");
    uint8_t reply[TVX_MAX_FRAME];
    size_t reply_len = tvx_encode_status_reply(reply, TVX_WRITE, TVX_STATUS_OK);
    for (size_t i = 0; i < connections.size(); i++) {
      size_t want = 0;
      for (const auto& s : c.sends) want += size_t(s.connection) == i ? reply_len : 0;
      std::string got;
      for (int tries = 0; tries < 40 && got.size() < want; tries++)
        got += connections[i]->receive(50);
      EXPECT_EQ(got.size(), want) << "the replies of connection " << i;
    }
    EXPECT_EQ(admin.ask("get k"), "ok " + c.sends.back().value);
    std::string n = std::to_string(c.sends.size());
    EXPECT_EQ(admin.ask("calls 0"), "ok 0 " + n + " " + n + expected_calls);
  }
}

// What keeping that order costs is bounded: while paused, a connection that
// sent 16 separate batches is read no further, and on resume everything is
// served, the batches read first in the order they came.
TEST_F(Control, WhilePausedAConnectionIsReadForSixteenBatchesAndNothingIsLost) {
  constexpr int kBatches = 16, kSent = 20;
  ControlClient admin(control);
  RawConnection a(socket), b(socket);
  for (RawConnection* c : {&a, &b}) {
    ASSERT_TRUE(c->send(helloFrame()));
    ASSERT_FALSE(c->receive(2000).empty());
  }
  ASSERT_EQ(admin.ask("pause"), "ok");
  std::string in_order;
  for (int i = 0; i < kSent; i++) {
    for (auto [c, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
      std::string value = name + std::to_string(i);
      ASSERT_TRUE(c->send(writeFrame("k", value)));
      if (i < kBatches) {
        ASSERT_TRUE(takenWithin(c->fd(), 3000)) << value;
        in_order += " w k " + value;
      } else if (i == kBatches) {
        EXPECT_FALSE(takenWithin(c->fd(), 300)) << value << ": read past the bound";
      }
    }
  }
  ControlClient later(control);  // `admin` may have been idle past the stall timeout
  ASSERT_EQ(later.ask("resume"), "ok");
  uint8_t reply[TVX_MAX_FRAME];
  size_t want = kSent * tvx_encode_status_reply(reply, TVX_WRITE, TVX_STATUS_OK);
  for (RawConnection* c : {&a, &b}) {
    std::string got;
    for (int tries = 0; tries < 60 && got.size() < want; tries++) got += c->receive(50);
    EXPECT_EQ(got.size(), want);
  }
  std::string calls = later.ask("calls 0");
  std::string head = "ok 0 " + std::to_string(2 * kSent) + " " + std::to_string(2 * kSent);
  EXPECT_EQ(calls.substr(0, head.size() + in_order.size()), head + in_order);
}

TEST_F(Control, ListGivesTheNamesHeldWhoeverWroteThem) {
  ControlClient admin(control);
  EXPECT_EQ(admin.ask("list "), "ok 0 0");
  ASSERT_EQ(admin.ask("set speed 10"), "ok");
  _IPC_NS_Client* client = dv_ipc_ns_open_path(socket.c_str());
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(dv_ipc_ns_write_var(client, "caf\xc3\xa9 au lait", "x"), DV_IPC_NS_OK);
  ASSERT_EQ(dv_ipc_ns_write_var(client, "mode", "on"), DV_IPC_NS_OK);
  dv_ipc_ns_close(client);
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"list ", "ok 3 0 caf%C3%A9%20au%20lait mode speed"},
      {"list mode", "ok 3 0 speed"},
      {"list speed", "ok 3 0"},
      {"list", "error list takes 1 argument"},
      {"list a b", "error list takes 1 argument"},
      {"list a%zz", "error badly encoded name"},
  };
  for (const auto& c : cases) EXPECT_EQ(admin.ask(c.line), c.reply) << c.line;
}

TEST_F(Control, LatencyChangesWhileRunning) {
  ControlClient admin(control);
  _IPC_NS_Client* client = dv_ipc_ns_open_path(socket.c_str());
  ASSERT_NE(client, nullptr);
  char buf[50];
  EXPECT_EQ(admin.ask("latency 300"), "ok");
  EXPECT_GE(millisecondsOf([&] { dv_ipc_ns_read_var(client, buf, 50, "v"); }), 290);
  EXPECT_EQ(admin.ask("latency 0"), "ok");
  EXPECT_EQ(dv_ipc_ns_write_var(client, "v", "x"), DV_IPC_NS_OK);
  EXPECT_EQ(dv_ipc_ns_read_var(client, buf, 50, "v"), DV_IPC_NS_OK);
  EXPECT_STREQ(buf, "x");
  dv_ipc_ns_close(client);
}

TEST(ControlSocket, ItsFileIsPrivateByDefaultAndGoesWithTheDaemon) {
  TempDir dir;
  std::string socket = dir.file("s.uds"), control = dir.file("c.uds");
  for (std::string mode : {"", "0660"}) {
    std::vector<std::string> extra{"--control", control};
    if (!mode.empty()) extra.insert(extra.end(), {"--control-mode", mode});
    Daemon daemon(daemonArgs(socket, extra));
    ASSERT_TRUE(daemon.started());
    struct stat st;
    ASSERT_EQ(lstat(control.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, mode.empty() ? 0600u : 0660u);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_NE(lstat(control.c_str(), &st), 0);
    EXPECT_NE(lstat(socket.c_str(), &st), 0);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers probe memory through a pipe of their own: under them, the
// smallest limits fail in their runtime before the daemon's code is reached.
constexpr rlim_t kFewestOpenFiles = 10;
#else
constexpr rlim_t kFewestOpenFiles = 6;
#endif

// Out of descriptors, a control connection the daemon cannot take is told so
// and closed, not left in the queue, where the listener, readable for good,
// would keep the daemon's loop spinning. Closing it takes a descriptor held in
// reserve, so a daemon with no room for that at start says so and does not
// claim to be listening: at every limit it either serves that way or refuses
// to start. Connections come one at a time, each answered before the next,
// so that the daemon also meets a full table with nobody waiting.
TEST(ControlSocket, OutOfDescriptorsAConnectionIsClosedNotLeftWaiting) {
  TempDir dir;
  std::string socket = dir.file("s.uds"), control = dir.file("c.uds");
  int served_at = 0, refused_at = 0;
  for (rlim_t limit = kFewestOpenFiles; limit <= 16; limit++) {
    SCOPED_TRACE("open files " + std::to_string(limit));
    DaemonLaunch launch;
    launch.open_files = limit;
    Daemon daemon(daemonArgs(socket, {"--control", control}), launch);
    if (!daemon.started()) {
      EXPECT_EQ(daemon.wait(), 1);
      EXPECT_NE(daemon.stderrText().find("Too many open files"), std::string::npos)
          << daemon.stderrText();
      refused_at++;
      continue;
    }
    served_at++;
    std::vector<std::unique_ptr<ControlClient>> held;
    int turned_away = 0;
    for (rlim_t i = 0; i < 2 * limit; i++) {  // twice its limit is past whatever room it has
      auto admin = std::make_unique<ControlClient>(control);
      ASSERT_TRUE(admin->connected()) << i << ": " << daemon.stderrText();
      std::string reply = admin->ask("get missing");
      if (reply == "error -2 not found") {
        EXPECT_EQ(turned_away, 0) << i << ": taken after the table was full";
        held.push_back(std::move(admin));
        continue;
      }
      ASSERT_EQ(reply, "error too many control connections") << i;
      EXPECT_TRUE(admin->raw().closedWithin(1000)) << i;
      turned_away++;
    }
    EXPECT_GT(turned_away, 0);
    if (held.empty()) continue;  // started with a full table: it has no room to serve
    held.clear();                // the room they had serves a client again
    bool served = false;
    for (int i = 0; i < 50 && !(served = serves(socket)); i++) usleep(20000);
    EXPECT_TRUE(served);
  }
  EXPECT_GT(served_at, 0);
  EXPECT_GT(refused_at, 0);
}

TEST(ControlSocket, BadPathsAndModesStopItBeforeItListens) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  std::ofstream(dir.file("file")) << "precious";
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* says;
  } cases[] = {
      {{"--control", ""}, 2, "--control wants a path"},
      {{"--control", socket}, 2, "a path of its own"},
      {{"--control", dir.file("c.uds"), "--control-mode", "888"}, 2, "--control-mode"},
      {{"--control", dir.file("file")}, 4, "not a socket"},
      {{"--control", dir.file("no/such/dir/c.uds")}, 1, "control socket"},
  };
  for (const auto& c : cases) {
    Daemon daemon(daemonArgs(socket, c.args));
    EXPECT_FALSE(daemon.started()) << c.args[1];
    EXPECT_EQ(daemon.wait(), c.exit) << c.args[1];
    EXPECT_NE(daemon.stderrText().find(c.says), std::string::npos) << daemon.stderrText();
    struct stat st;
    EXPECT_NE(lstat(socket.c_str(), &st), 0) << "main socket left behind: " << c.args[1];
  }
  std::ifstream in(dir.file("file"));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious");
}

TEST(ControlSocket, ALiveControlSocketIsNotDisplaced) {
  TempDir dir;
  std::string control = dir.file("c.uds");
  Daemon first(daemonArgs(dir.file("a.uds"), {"--control", control}));
  ASSERT_TRUE(first.started());
  Daemon second(daemonArgs(dir.file("b.uds"), {"--control", control}));
  EXPECT_FALSE(second.started());
  EXPECT_EQ(second.wait(), 4);
  ControlClient admin(control);
  EXPECT_EQ(admin.ask("set owner first"), "ok");
  EXPECT_EQ(admin.ask("get owner"), "ok first");
}

}  // namespace
