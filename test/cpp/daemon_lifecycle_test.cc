// tarvexd from start to stop: its command line, its byte budget, its socket
// and lock files against other users and rival daemons, signals, readiness,
// and a socket passed by the service manager.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "DUVA_IPC_NS_API.h"
#include "inherited_socket.h"
#include "store.h"
#include "support.h"

#ifndef TARVEX_VERSION
#error "TARVEX_VERSION must be the project's version"
#endif

namespace {

// Launches tarvexd on a path in a fresh temporary folder and judges it from outside: its exit
// status, what it wrote, whether clients are served, and which files remain. A typical test
// prepares the folder or a descriptor, starts a Daemon from daemonArgs and an optional
// DaemonLaunch, waits for the start, then signals it and waits again. These constants are the
// statuses that wait() is compared with. Existence is checked after wait() where cleanup matters,
// since the files go while the process is stopping. The final test calls the inherited-socket
// checks directly and launches nothing.
constexpr int kExitSystem = 1, kExitUsage = 2, kExitVarsFile = 3, kExitPathInUse = 4;

// Looks at the entry itself because lstat does not follow links, so a dangling symlink counts as
// present. An lstat failure for another reason also reads as absent.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Gives 0 when the path cannot be examined. Comparing two results therefore shows that a file was
// left in place only if it was there at the first call.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A socket file at `path` with `mode`; listening when `listening`, else stale.
// Returns the listening descriptor, or -1 for a stale one.
int makeSocketFile(const std::string& path, mode_t mode, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short of the array, so the path stays
  // NUL-terminated. A path that is too long is cut, not reported.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  // The mode is set after bind because the one bind gives the file is reduced by the umask.
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  if (listening) {
    EXPECT_EQ(listen(fd, 8), 0);
    return fd;
  }
  // Closing the descriptor does not remove the file. What remains is a socket that refuses
  // connections, which is what a daemon that died leaves behind.
  close(fd);
  return -1;
}

// Runs a table of command lines that must end without a daemon starting, including the successful
// --version and --help. Whatever the outcome, neither a socket nor a lock file may remain at the
// path.
TEST(DaemonCommandLine, ExitCodesAndMessages) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  std::ofstream(dir.file("dup.json")) << "{\"a\": \"1\",\n \"a\": \"2\"}";
  // A megabyte of opening brackets with no closing one. The six characters before them put the
  // first bracket at column 7, where the error is expected, so the array must be refused as it
  // opens and not after descending through the nesting.
  std::ofstream(dir.file("deep.json")) << "{\"a\": " << std::string(1 << 20, '[') << "}";
  // The 1 taken off stands for the slash between folder and name. With a folder of 20 bytes the
  // name has 87, and 20 + 1 + 87 = 108 leaves no room in sun_path for the closing NUL.
  std::string too_long = dir.file(std::string(108 - dir.path().size() - 1, 'x'));  // 108 bytes
  // The two large --max-bytes rows overflow in different ways. The twenty nines exceed 64 bits as
  // digits alone, while 17179869184 is 2^34 and fits until the G multiplies it by 2^30, giving
  // 2^64, which would wrap to 0.
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* out;  // on stdout, or nullptr
    const char* err;  // on stderr, or nullptr
  } cases[] = {
      {{"--version"}, 0, "tarvexd " TARVEX_VERSION "\n", nullptr},
      {{"-h"}, 0, "Usage: tarvexd", nullptr},
      {{"--help"}, 0, "--max-bytes N", nullptr},
      {{"--vars", ""}, kExitUsage, nullptr, "--vars wants a file, not an empty string"},
      {{"--socket", ""}, kExitUsage, nullptr, "--socket wants a path"},
      {{"--socket="}, kExitUsage, nullptr, "--socket wants a path"},
      {{"--socket", too_long}, kExitUsage, nullptr, "--socket wants a path of at most 107 bytes"},
      {{"--control", too_long}, kExitUsage, nullptr, "--control wants a path of at most 107 bytes"},
      {{"--max-bytes", "0"}, kExitUsage, nullptr, "--max-bytes wants"},
      {{"--max-bytes", "12KB"}, kExitUsage, nullptr, "--max-bytes wants"},
      {{"--max-bytes", "-5"}, kExitUsage, nullptr, "--max-bytes wants"},
      {{"--max-bytes", "99999999999999999999"}, kExitUsage, nullptr, "--max-bytes wants"},
      {{"--max-bytes", "17179869184G"}, kExitUsage, nullptr, "--max-bytes wants"},
      {{"-x"}, kExitUsage, nullptr, "unknown option"},
      {{"--vars", dir.path()}, kExitVarsFile, nullptr, "is a directory"},
      {{"--vars", "/dev/zero"}, kExitVarsFile, nullptr, "/dev/zero: larger than 64 MiB"},
      {{"--vars", dir.file("dup.json")},
       kExitVarsFile,
       nullptr,
       "dup.json: line 2, column 2: variable \"a\" is given twice (first on line 1)"},
      {{"--vars", dir.file("deep.json")},
       kExitVarsFile,
       nullptr,
       "deep.json: line 1, column 7: variable \"a\": expected a string, found an array"},
  };
  for (const auto& c : cases) {
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    Daemon daemon(daemonArgs(socket, c.args));
    EXPECT_FALSE(daemon.started()) << what;
    EXPECT_EQ(daemon.wait(), c.exit) << what;
    if (c.out) {
      EXPECT_NE(daemon.stdoutText().find(c.out), std::string::npos) << what;
    }
    if (c.err) {
      EXPECT_NE(daemon.stderrText().find(c.err), std::string::npos) << daemon.stderrText();
    }
    if (c.exit == kExitUsage) {  // one line and a hint, not the whole usage
      EXPECT_EQ(daemon.stderrText().find("Usage"), std::string::npos) << what;
    }
    EXPECT_FALSE(exists(socket)) << what;
    EXPECT_FALSE(exists(socket + ".lock")) << what;
  }
}

TEST(DaemonCommandLine, ASocketPathOfTheMostBytesAnAddressHoldsServes) {
  TempDir dir;
  // One byte less than the refused length: 107 bytes of path and a NUL fill the 108 of sun_path
  // exactly. The assertion below guards the arithmetic, which depends on how the folder and name
  // are joined.
  std::string socket = dir.file(std::string(107 - dir.path().size() - 1, 's'));
  ASSERT_EQ(socket.size(), 107u);
  Daemon daemon(daemonArgs(socket));
  ASSERT_TRUE(daemon.started()) << daemon.stderrText();
  EXPECT_TRUE(serves(socket));
}

TEST(DaemonSignals, EachStopSignalEndsItCleanly) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  // The daemon lives inside the loop, so each signal meets a new process on the same path. A
  // signal left at its default action would end the process without cleanup, and the two files
  // would still be there.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Daemon daemon(daemonArgs(socket));
    ASSERT_TRUE(daemon.started()) << strsignal(sig);
    EXPECT_TRUE(exists(socket + ".lock")) << "held while it runs";
    daemon.signal(sig);
    EXPECT_EQ(daemon.wait(), 0) << strsignal(sig);
    EXPECT_FALSE(exists(socket)) << strsignal(sig);
    EXPECT_FALSE(exists(socket + ".lock")) << strsignal(sig);
  }
}

TEST(DaemonSignals, WhatAKilledDaemonLeavesDoesNotStopTheNext) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  Daemon killed(daemonArgs(socket));
  ASSERT_TRUE(killed.started());
  killed.kill();
  // Both leftovers are preconditions. Without them the second start would show nothing about
  // recovery. The lock file outlives its owner, but an flock held on it ends with the process.
  ASSERT_TRUE(exists(socket));
  ASSERT_TRUE(exists(socket + ".lock"));
  Daemon next(daemonArgs(socket));
  ASSERT_TRUE(next.started()) << next.stderrText();
  EXPECT_TRUE(serves(socket));
}

// Writes variables of the largest size until the daemon says the store is
// full; returns how many it took, or -1 when something else happened.
long fillUntilFull(const std::string& socket, long at_most) {
  _IPC_NS_Client* c = dv_ipc_ns_open_path(socket.c_str());
  if (!c) return -1;
  std::string value(DV_IPC_NS_VALUE_MAX, 'v');
  long written = 0;
  for (; written < at_most; written++) {
    // The index padded with dots gives distinct names of the largest size: 0 followed by dots,
    // then 1 followed by dots. A caller can rebuild one of these names to reach a stored variable.
    std::string name = std::to_string(written);
    name.resize(DV_IPC_NS_NAME_MAX, '.');
    int32_t status = dv_ipc_ns_write_var(c, name.c_str(), value.c_str());
    if (status == DV_IPC_NS_ERR_STORE_FULL) break;
    // Another failure turns the count n into -1 - n, so three writes and then an error give -4.
    // The result is negative even when nothing had been written, which is what the next line
    // relies on to leave the loop.
    if (status != DV_IPC_NS_OK) written = -1 - written;
    if (written < 0) break;
  }
  dv_ipc_ns_close(c);
  return written;
}

TEST(DaemonBudget, ASmallBudgetRefusesWithStoreFullAndKeepsServing) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  Daemon daemon(daemonArgs(socket, {"--max-bytes", "64K"}));
  ASSERT_TRUE(daemon.started());
  // The expected count is worked out from the store's own accounting: take the probe's cost off
  // 65536 bytes, then divide by the cost of a largest entry and round down. The remainder, left,
  // is smaller than one such entry.
  const size_t budget = 64 * 1024, probe = VariableStore::entryBytes(5, 2);  // what serves() writes
  const size_t big = VariableStore::entryBytes(DV_IPC_NS_NAME_MAX, DV_IPC_NS_VALUE_MAX);
  const long fits = long((budget - probe) / big);
  const size_t left = budget - probe - size_t(fits) * big;
  // This has to come before the fill, because fits already allows for the variable that serves()
  // stores. Probing later would let the fill take those bytes.
  ASSERT_TRUE(serves(socket));
  // 1000 is a cap against an endless loop. Reaching it would return 1000 and fail the comparison.
  EXPECT_EQ(fillUntilFull(socket, 1000), fits);
  _IPC_NS_Client* c = dv_ipc_ns_open_path(socket.c_str());
  ASSERT_NE(c, nullptr);
  // Padded with dots, 0 is the name of the first variable fillUntilFull wrote. The other name
  // starts with a letter, so it cannot match a numbered one and needs an entry of its own.
  std::string first = "0", other = "another";
  first.resize(DV_IPC_NS_NAME_MAX, '.');
  other.resize(DV_IPC_NS_NAME_MAX, '.');
  std::string value(DV_IPC_NS_VALUE_MAX, 'w');
  char buf[DV_IPC_NS_VALUE_MAX + 1];
  EXPECT_EQ(dv_ipc_ns_read_var(c, buf, sizeof buf, first.c_str()), DV_IPC_NS_OK);
  EXPECT_EQ(std::strlen(buf), size_t(DV_IPC_NS_VALUE_MAX));
  // Fewer bytes than one largest entry are left, so a new one must be refused. The read just
  // before shows that a full store still answers with whole values.
  EXPECT_EQ(dv_ipc_ns_write_var(c, other.c_str(), value.c_str()), DV_IPC_NS_ERR_STORE_FULL);
  // A shorter value gives bytes back, enough here for one more of the largest.
  ASSERT_GE(left + big - VariableStore::entryBytes(DV_IPC_NS_NAME_MAX, 1), big);
  // Overwriting must credit the old size: this entry shrinks from the largest value to one byte,
  // and the freed bytes plus left cover one more largest entry. The write after it uses them up.
  EXPECT_EQ(dv_ipc_ns_write_var(c, first.c_str(), "1"), DV_IPC_NS_OK);
  EXPECT_EQ(dv_ipc_ns_write_var(c, other.c_str(), value.c_str()), DV_IPC_NS_OK);
  // After the shrink and the new entry, left minus the small entry's cost remains. The subtraction
  // is unsigned, and the assertion above keeps it from wrapping because it implies that left is at
  // least that cost.
  const size_t still_left = left - VariableStore::entryBytes(DV_IPC_NS_NAME_MAX, 1);
  // Whether this fits depends on the entry sizes, so the expected status is computed. The 8 and 1
  // are the lengths of the name and value written, and must change with them.
  EXPECT_EQ(dv_ipc_ns_write_var(c, "one more", "x"), still_left >= VariableStore::entryBytes(8, 1)
                                                         ? DV_IPC_NS_OK
                                                         : DV_IPC_NS_ERR_STORE_FULL);
  dv_ipc_ns_close(c);
  EXPECT_TRUE(serves(socket));
}

TEST(DaemonBudget, UnderAnAddressSpaceLimitItRefusesInsteadOfDying) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit";
#endif
  // In the second case the budget of 4 GiB is sixteen times the 256 MiB the process may map.
  // Allocation must fail long before the budget is reached, and the daemon has to report that as a
  // full store.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    rlim_t address_space;
    long at_most;  // more writes than could ever fit
  } cases[] = {
      {"the default budget under 1 GiB", {}, rlim_t(1) << 30, 100000},
      {"a budget beyond the memory, under 256 MiB",
       {"--max-bytes", "4G"},
       rlim_t(256) << 20,
       100000},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string socket = dir.file("s.uds");
    DaemonLaunch limited;
    limited.address_space = c.address_space;
    std::vector<std::string> args = c.args;
    args.push_back("--quiet");
    Daemon daemon(daemonArgs(socket, args), limited);
    ASSERT_TRUE(daemon.started()) << c.what << ": " << daemon.stderrText();
    long written = fillUntilFull(socket, c.at_most);
    // A positive count also rules out the negative results of fillUntilFull, so a refused
    // connection or another error does not pass as a full store.
    EXPECT_GT(written, 0) << c.what;
    EXPECT_LT(written, c.at_most) << c.what << ": never full";
    // With memory spent, the probe itself may be refused. A first write answered with store full
    // returns 0 and counts as an answer, while a failed connection returns -1 and does not.
    EXPECT_TRUE(serves(socket) || fillUntilFull(socket, 1) == 0) << c.what << ": still answers";
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << c.what << ": " << daemon.stderrText();
    EXPECT_FALSE(exists(socket)) << c.what;
  }
}

TEST(DaemonReadiness, ReadyArrivesOnTheNotifySocketOnceItServes) {
  if (!TARVEXD_NOTIFIES) GTEST_SKIP() << "built without libsystemd: readiness is not sent";
  TempDir dir;
  std::string socket = dir.file("s.uds"), notify = dir.file("notify");
  // A datagram socket keeps message boundaries, so each recv yields one whole notification. It is
  // bound before the launch so that the daemon finds the address there.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Takes one notification, waiting up to five seconds. The placeholder texts contain none of the
  // strings searched for, so silence or an error fails the check and shows up in its message.
  auto next = [fd] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return std::string("<nothing>");
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string("<error>");
  };
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  DaemonLaunch launch;
  launch.env = {{"NOTIFY_SOCKET", notify}};
  launch.gate_fd = gate[0];
  Daemon daemon(daemonArgs(socket), launch);
  // The byte lets the gated daemon go. Construction has already returned by now, so the test
  // learns of readiness from the notification, and awaitStart() confirms the start afterwards.
  ASSERT_EQ(write(gate[1], "g", 1), 1);
  close(gate[0]);
  close(gate[1]);
  std::string ready = next();
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
  EXPECT_TRUE(serves(socket)) << "serving when it says it is ready";
  EXPECT_TRUE(daemon.awaitStart());
  daemon.signal(SIGTERM);
  // next() reads a single message, so STOPPING=1 must be the first thing sent after the readiness
  // message.
  EXPECT_NE(next().find("STOPPING=1"), std::string::npos);
  EXPECT_EQ(daemon.wait(), 0);
  close(fd);
}

// Another user's daemon next to ours in a sticky, world-writable folder like /tmp.
TEST(DaemonTakeover, AnotherUserCannotTakeThePath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  TempDir dir;
  // World-writable lets the other user create files here. The sticky bit still keeps that user
  // from removing or renaming files owned by someone else, which the stale socket case depends on.
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  std::string socket = dir.file("s.uds");
  DaemonLaunch as_nobody;
  as_nobody.as_user = true;
  as_nobody.uid = nobody->pw_uid;
  as_nobody.gid = nobody->pw_gid;
  // Each row stops the other user at a different point. Connecting to a Unix socket needs write
  // permission, so mode 0600 hides whether someone listens and the path must be treated as taken.
  // Mode 0666 lets the connection attempt show that the socket is stale, but the folder forbids
  // unlinking it.
  struct Case {
    const char* what;
    bool our_daemon;  // else a plain socket file, made here
    bool listening;
    mode_t mode;
    const char* says;
  } cases[] = {
      {"our daemon at mode 0600", true, true, 0600, "lock file"},
      {"a listener it may not reach (mode 0600), no lock file", false, true, 0600,
       "cannot tell whether a daemon listens"},
      {"a stale socket it may not remove (sticky folder)", false, false, 0666,
       "cannot remove the stale socket"},
  };
  for (const auto& c : cases) {
    // Held by pointer because only one kind of case has a daemon of ours, and because it must be
    // stopped before the path is cleared for the next case.
    std::unique_ptr<Daemon> ours;
    int listener = -1;
    if (c.our_daemon) {
      ours = std::make_unique<Daemon>(daemonArgs(socket, {"--mode", "0600"}));
      ASSERT_TRUE(ours->started()) << c.what;
    } else {
      listener = makeSocketFile(socket, c.mode, c.listening);
    }
    ino_t before = inodeOf(socket);
    Daemon theirs(daemonArgs(socket), as_nobody);
    // Status 127 is the usual sign that a program could not be executed, here because the other
    // user cannot reach the binary. wait() is called again below and must give the same status for
    // a process that has already ended.
    if (theirs.wait() == 127)
      GTEST_SKIP() << "the user nobody may not run tarvexd where it is built";
    EXPECT_FALSE(theirs.started()) << c.what;
    EXPECT_EQ(theirs.wait(), kExitPathInUse) << c.what << ": " << theirs.stderrText();
    EXPECT_NE(theirs.stderrText().find(c.says), std::string::npos) << theirs.stderrText();
    EXPECT_EQ(inodeOf(socket), before) << c.what << ": the socket file is untouched";
    if (ours) {
      EXPECT_TRUE(serves(socket)) << c.what;
    }
    // Our daemon stops first and removes its own files, after which the unlink finds nothing and
    // its failure is harmless. In the other cases the unlink clears the plain socket file.
    ours.reset();
    if (listener >= 0) close(listener);
    unlink(socket.c_str());
    EXPECT_FALSE(exists(socket + ".lock")) << c.what;
  }
}

TEST(DaemonTakeover, ALockFileThatIsNotAPlainFileIsLeftAlone) {
  TempDir dir;
  std::string socket = dir.file("s.uds"), lock = socket + ".lock", target = dir.file("target");
  std::ofstream(target) << "precious";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a symlink to a file", [&] { ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0); }},
      {"a dangling symlink", [&] { ASSERT_EQ(symlink(dir.file("no").c_str(), lock.c_str()), 0); }},
      {"a directory", [&] { ASSERT_EQ(mkdir(lock.c_str(), 0700), 0); }},
      {"a fifo", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    c.make();
    ino_t before = inodeOf(lock);
    Daemon daemon(daemonArgs(socket));
    EXPECT_FALSE(daemon.started()) << c.what;
    EXPECT_EQ(daemon.wait(), kExitPathInUse) << c.what << ": " << daemon.stderrText();
    EXPECT_EQ(inodeOf(lock), before) << c.what;
    // Opening the lock path with O_CREAT and following the dangling link would create its target,
    // so the target's absence shows that the link was not followed.
    EXPECT_FALSE(exists(dir.file("no"))) << c.what << ": nothing made through the link";
    // remove_all deletes a symlink itself and not what it points to, so the target survives for
    // the content check, and it handles the directory case too.
    std::filesystem::remove_all(lock);
  }
  // Read once after the loop: an open that followed the link and truncated would have emptied the
  // file.
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

TEST(DaemonTakeover, DaemonsStartedTogetherOverAStaleSocketNeverBothRun) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  constexpr int kRounds = 30, kRivals = 3;
  // The race depends on timing, so one round shows little. Each round plants a new stale socket
  // that the rivals must all judge and try to replace. Without mutual exclusion, one could unlink
  // the socket another has just bound.
  for (int round = 0; round < kRounds; round++) {
    makeSocketFile(socket, 0660, false);
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    DaemonLaunch gated;
    gated.gate_fd = gate[0];
    std::vector<std::unique_ptr<Daemon>> rivals;
    for (int i = 0; i < kRivals; i++)
      rivals.push_back(std::make_unique<Daemon>(daemonArgs(socket, {"--quiet"}), gated));
    // One byte releases one rival, so the string must hold as many bytes as kRivals. Raising the
    // constant alone would read past the intended text.
    ASSERT_EQ(write(gate[1], "ggg", kRivals), kRivals);  // all of them go at once
    close(gate[0]);
    close(gate[1]);
    int running = 0;
    for (auto& d : rivals) {
      if (d->awaitStart()) {
        running++;
      } else {
        EXPECT_EQ(d->wait(), kExitPathInUse) << "round " << round << ": " << d->stderrText();
      }
    }
    // Zero would be as wrong as two: rivals that all back off leave the path unserved.
    ASSERT_EQ(running, 1) << "round " << round;
    EXPECT_TRUE(serves(socket)) << "round " << round;
    // Destroying the daemons also clears the path. The next round needs that, because bind fails
    // on an existing file even when it is stale.
    rivals.clear();  // SIGTERM to the one that runs
    ASSERT_FALSE(exists(socket)) << "round " << round;
  }
}

// Descriptors of every kind a misconfigured service manager might pass. A
// path that starts with '@' is an abstract address.
int unixSocket(int type, const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  socklen_t len = sizeof addr;
  // An abstract name starts with a NUL and is as long as the address length says. For @abc the
  // length is the offset of sun_path plus 4, the @ having become the NUL. Passing the full
  // structure size would make the trailing zeros part of the name.
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';
    len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
  }
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << path;
  if (listening) {
    EXPECT_EQ(listen(fd, 8), 0) << path;
  }
  return fd;
}

int loopbackListener() {
  // The port stays 0, so the kernel picks a free one and parallel runs do not collide.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(fd, 8), 0);
  return fd;
}

int pipeEnd() {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[1]);
  return p[0];
}

// Of the right family and type, but connected and not listening, so a check of those two alone
// would accept it.
int socketPairEnd() {
  int p[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
  close(p[1]);
  return p[0];
}

// Holds an exclusive flock on `path`, as anyone who may write its folder can.
struct HeldLock {
  explicit HeldLock(const std::string& path)
      : fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // LOCK_NB turns a lock held elsewhere into a failed expectation instead of a hang.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the descriptor drops the lock, and O_CLOEXEC keeps launched programs from holding on
  // to it. The file itself stays.
  ~HeldLock() { close(fd); }
  int fd;
};

TEST(DaemonPassedSocket, ServesOnItWhateverHoldsThePathAndLeavesItToTheManager) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  int passed = makeSocketFile(socket, 0640, true);
  HeldLock squatter(socket + ".lock");  // would make a daemon that binds exit 4
  ino_t before = inodeOf(socket);
  DaemonLaunch launch;
  // The test keeps its own copy of the listener open until the end. That keeps the accept queue
  // alive while no daemon runs, so the second launch can pass the same socket again.
  launch.listen_fd = passed;
  {
    Daemon daemon(daemonArgs(socket), launch);
    ASSERT_TRUE(daemon.started()) << daemon.stderrText();
    EXPECT_TRUE(serves(socket));
    EXPECT_TRUE(serves(socket)) << "it accepts again after the queue ran dry";
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.stderrText();
  }
  EXPECT_EQ(inodeOf(socket), before) << "the path stays, neither replaced nor removed";
  struct stat st;
  ASSERT_EQ(lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the manager's mode, not --mode";
  // Between two daemons a client waits in the queue, and the next one serves it.
  RawConnection waiting(socket);
  ASSERT_TRUE(waiting.connected());
  // Sent while no daemon is running: the kernel completes the connection and buffers the frame,
  // and the reply can come once the next daemon accepts.
  ASSERT_TRUE(waiting.send(helloFrame()));
  Daemon next(daemonArgs(socket), launch);
  ASSERT_TRUE(next.started()) << next.stderrText();
  EXPECT_FALSE(waiting.receive(5000).empty()) << "greeted by the next daemon";
  EXPECT_TRUE(serves(socket));
  close(passed);
}

TEST(DaemonPassedSocket, OneItCannotServeOnIsRefused) {
  TempDir dir;
  std::string socket = dir.file("s.uds");
  struct Case {
    const char* what;
    std::function<int()> make;
    // Replaces the launcher's value. In the last row the literal is split because the digits after
    // \x01 would otherwise join the escape. Its 51 bytes are reported as the first 40, with the
    // control byte shown as a question mark, followed by three dots.
    const char* listen_fds;
    const char* says;
  } cases[] = {
      {"a datagram socket at the path", [&] { return unixSocket(SOCK_DGRAM, socket, false); }, "1",
       "not a listening Unix stream socket"},
      {"a stream socket at the path that does not listen",
       [&] { return unixSocket(SOCK_STREAM, socket, false); }, "1",
       "not a listening Unix stream socket"},
      {"a loopback TCP listener", loopbackListener, "1", "not a listening Unix stream socket"},
      {"a pipe", pipeEnd, "1", "not a listening Unix stream socket"},
      {"a connected socket pair", socketPairEnd, "1", "not a listening Unix stream socket"},
      {"a listener at another path",
       [&] { return unixSocket(SOCK_STREAM, dir.file("other.uds"), true); }, "1",
       "other.uds, not at"},
      {"an unnamed listener", [&] { return unixSocket(SOCK_STREAM, "", true); }, "1", "bound at <"},
      {"LISTEN_FDS=0", [&] { return unixSocket(SOCK_STREAM, socket, true); }, "0",
       "cannot be taken: Invalid argument; got LISTEN_PID=\""},
      {"LISTEN_FDS that is not a number", [&] { return unixSocket(SOCK_STREAM, socket, true); },
       "one", "LISTEN_FDS=\"one\""},
      {"LISTEN_FDS with a control byte and far too long",
       [&] { return unixSocket(SOCK_STREAM, socket, true); },
       "1\x01"
       "2345678901234567890123456789012345678901234567890",
       "LISTEN_FDS=\"1?23456789012345678901234567890123456789...\""},
  };
  for (const auto& c : cases) {
    int fd = c.make();
    ASSERT_GE(fd, 0) << c.what;
    DaemonLaunch launch;
    launch.listen_fd = fd;
    launch.env = {{"LISTEN_FDS", c.listen_fds}};
    // Some cases put no file at the path, such as the pipe and the TCP listener, so the check is
    // that its presence has not changed.
    bool had_path = exists(socket);
    Daemon daemon(daemonArgs(socket), launch);
    EXPECT_FALSE(daemon.started()) << c.what;
    EXPECT_EQ(daemon.wait(), kExitSystem) << c.what << ": " << daemon.stderrText();
    EXPECT_NE(daemon.stderrText().find(c.says), std::string::npos)
        << c.what << ": " << daemon.stderrText();
    EXPECT_EQ(exists(socket), had_path) << c.what << ": it binds nothing of its own";
    EXPECT_FALSE(exists(socket + ".lock")) << c.what;
    close(fd);
    // Clears the path so the next case can bind there. Removing a missing file is not an error
    // here.
    std::filesystem::remove(socket);
  }
}

TEST(DaemonPassedSocket, OneMeantForAnotherProcessIsLeftAndItBindsItsOwn) {
  TempDir dir;
  std::string socket = dir.file("s.uds"), other = dir.file("other.uds");
  struct Case {
    const char* what;
    std::string listen_pid;
  } cases[] = {
      {"the parent's PID", std::to_string(getpid())},
      {"PID 1", "1"},
  };
  for (const auto& c : cases) {
    // The passed socket listens on a second path, so the daemon can bind its own without a clash,
    // and a look at each path tells which socket was used.
    int passed = unixSocket(SOCK_STREAM, other, true);
    DaemonLaunch launch;
    launch.listen_fd = passed;
    launch.env = {{"LISTEN_PID", c.listen_pid}};
    {
      Daemon daemon(daemonArgs(socket), launch);
      ASSERT_TRUE(daemon.started()) << c.what << ": " << daemon.stderrText();
      EXPECT_TRUE(exists(socket + ".lock")) << c.what << ": bound as without a manager";
      EXPECT_TRUE(serves(socket)) << c.what;
      daemon.signal(SIGTERM);
      EXPECT_EQ(daemon.wait(), 0) << c.what;
    }
    EXPECT_FALSE(exists(socket)) << c.what << ": its own socket goes with it";
    // The daemon must clean up only what it bound. The passed socket's file belongs to whoever
    // made it.
    EXPECT_TRUE(exists(other)) << c.what;
    close(passed);
    unlink(other.c_str());
  }
}

// The checks a build without libsystemd makes itself, where the others use
// sd_listen_fds and sd_is_socket_unix.
TEST(DaemonPassedSocket, ChecksOfABuildWithoutLibsystemd) {
  // A missing variable or another process's PID means nothing was passed, giving 0, while
  // malformed text or a count below 1 gives -1. Passed descriptors start at 3, so 2147483644 is
  // the largest count accepted: 3 + 2147483644 is INT_MAX, and one more would overflow an int.
  struct Count {
    const char* pid;
    const char* fds;
    int expected;
  } counts[] = {
      {"100", "1", 1},
      {"100", "3", 3},
      {"100", "2147483644", 2147483644},
      {nullptr, "1", 0},
      {"101", "1", 0},
      {"100", nullptr, 0},
      {"100", "0", -1},
      {"100", "-1", -1},
      {"100", " 1", -1},
      {"100", "1x", -1},
      {"100", "", -1},
      {"100", "2147483645", -1},
      {"100", "99999999999999999999", -1},
      {"", "1", -1},
      {"10o", "1", -1},
      {"-100", "1", -1},
  };
  // The process's own PID is an argument, here 100, so the table does not depend on the PID the
  // test runs under.
  for (const auto& c : counts)
    EXPECT_EQ(countPassedSockets(c.pid, c.fds, 100), c.expected)
        << (c.pid ? c.pid : "(unset)") << " " << (c.fds ? c.fds : "(unset)");

  TempDir dir;
  // Each bound kind has its own file name, so the cases need no unlinking between them.
  struct Kind {
    const char* what;
    std::function<int()> make;
    bool serves_on;
  } kinds[] = {
      {"a listening Unix stream socket",
       [&] { return unixSocket(SOCK_STREAM, dir.file("a.uds"), true); }, true},
      {"a bound datagram socket", [&] { return unixSocket(SOCK_DGRAM, dir.file("b.uds"), false); },
       false},
      {"a stream socket that does not listen",
       [&] { return unixSocket(SOCK_STREAM, dir.file("c.uds"), false); }, false},
      {"a loopback TCP listener", loopbackListener, false},
      {"a pipe", pipeEnd, false},
      {"a socket pair", socketPairEnd, false},
  };
  for (const auto& k : kinds) {
    int fd = k.make();
    EXPECT_EQ(isListeningUnixStream(fd), k.serves_on) << k.what;
    close(fd);
    // The number now names no open descriptor, and the check must answer false to that as well.
    EXPECT_FALSE(isListeningUnixStream(fd)) << k.what << ", closed";
  }
}

}  // namespace
