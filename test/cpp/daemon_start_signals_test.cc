// Signals that come while tarvexd is still starting: none of them kills it. A
// stop ends it cleanly, the others are handled once it serves.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support.h"

namespace {

// The signal mask in /proc/PID/status under `field` ("SigBlk"), or 0.
unsigned long long maskOf(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()), nullptr, 16);
  return 0;
}

bool holdsOpen(pid_t pid, const std::string& path) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[4096];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == path) found = true;
  }
  closedir(d);
  return found;
}

// Whether the child runs tarvexd already, not the test's own code before exec.
bool runsTarvexd(pid_t pid) {
  char exe[4096], want[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0 || !realpath(TARVEXD_PATH, want)) return false;
  return std::string(exe, size_t(n)) == want;
}

// Waits (bounded) until the daemon's main() is under way: it has blocked or
// ignored `sig` (unless `reading` is asked for), or it is reading its
// variables file. Either way the signal then meets its own code, never the
// runtime's start.
bool inMainWithin(pid_t pid, int sig, const std::string& vars, bool reading, int ms) {
  for (int waited = 0; waited < ms; waited++) {
    // Past exec first: what is read after that is the daemon's own.
    if (runsTarvexd(pid)) {
      bool taken = ((maskOf(pid, "SigBlk") | maskOf(pid, "SigIgn")) >> (sig - 1)) & 1;
      if ((taken && !reading) || holdsOpen(pid, vars)) return true;
    }
    usleep(1000);
  }
  return false;
}

bool stops(int sig) {
  return sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
}

// A large file, so that loading it takes a while.
void writeLargeVars(const std::string& path) {
  std::ofstream out(path);
  const std::string value(4000, 'v');
  out << "{";
  for (int i = 0; i < 2000; i++) out << (i ? ",\n" : "") << "\"v" << i << "\": \"" << value << "\"";
  out << "}\n";
}

TEST(DaemonStartSignals, NoSignalDuringStartKillsItAndAStopEndsItCleanly) {
  sigset_t mine;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mine), 0);
  struct Signal {
    int sig;
    const char* shows;  // what it says once it handled the signal, if anything
  } signals[] = {
      {SIGTERM, nullptr},     {SIGINT, nullptr},
      {SIGHUP, nullptr},      {SIGUSR1, "dropped 0 connections on SIGUSR1"},
      {SIGUSR2, "0 clients"}, {SIGPIPE, nullptr},
  };
  // A pipe holds the start until the test writes the variables, so the
  // signal surely comes while it loads them; a large file comes at its own pace.
  for (bool from_pipe : {true, false}) {
    for (const auto& s : signals) {
      SCOPED_TRACE(std::string(strsignal(s.sig)) + (from_pipe ? ", from a pipe" : ", large file"));
      ASSERT_FALSE(sigismember(&mine, s.sig)) << "the daemon would start with it blocked";
      TempDir dir;
      std::string socket = dir.file("s.uds"), vars = dir.file("vars.json");
      int writer = -1;
      if (from_pipe) {
        ASSERT_EQ(mkfifo(vars.c_str(), 0600), 0);
        writer = open(vars.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // a writer, so no end yet
        ASSERT_GE(writer, 0);
      } else {
        writeLargeVars(vars);
      }
      int gate[2];
      ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
      DaemonLaunch launch;
      launch.gate_fd = gate[0];
      Daemon daemon(daemonArgs(socket, {"--vars", vars}), launch);
      close(gate[0]);
      ASSERT_EQ(write(gate[1], "x", 1), 1);
      close(gate[1]);

      // From a pipe, once it holds it open: what is written before would go
      // with the test's own end of it.
      ASSERT_TRUE(inMainWithin(daemon.pid(), s.sig, vars, from_pipe, 10000));
      daemon.signal(s.sig);
      if (from_pipe) {
        const char text[] = "{\"speed\": \"10\"}\n";
        EXPECT_EQ(write(writer, text, sizeof text - 1), ssize_t(sizeof text - 1));
        close(writer);
      }
      if (stops(s.sig)) {
        EXPECT_EQ(daemon.wait(), 0) << daemon.stderrText();
        struct stat st;
        EXPECT_NE(lstat(socket.c_str(), &st), 0) << "no socket left behind";
        continue;
      }
      ASSERT_TRUE(daemon.awaitStart()) << "exit " << daemon.wait() << ": " << daemon.stderrText();
      if (s.shows) {
        EXPECT_TRUE(saysWithin(daemon, s.shows, 5000)) << daemon.stderrText();
      }
      EXPECT_TRUE(serves(socket));
      daemon.signal(SIGTERM);
      EXPECT_EQ(daemon.wait(), 0);
    }
  }
}

}  // namespace
