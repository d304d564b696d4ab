// Fixtures for the library and daemon tests: a private directory, a tarvexd
// child process, a raw protocol connection and a scripted fake driver.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// How a tarvexd child is started, beyond its arguments.
struct DaemonLaunch {
  uid_t uid = 0;  // with gid: run as this user (needs root), when `as_user` is set
  gid_t gid = 0;
  bool as_user = false;
  rlim_t address_space = 0;                              // RLIMIT_AS in bytes, when not 0
  rlim_t open_files = 0;                                 // RLIMIT_NOFILE, when not 0
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  // When >= 0, the child waits for a byte on this descriptor before it runs
  // tarvexd, and the constructor returns at once: call awaitStart().
  int gate_fd = -1;
  // Its stderr is a pipe that is full before it starts and that nobody reads:
  // every note it writes would block. stderrText() is then always empty.
  bool stderr_full = false;
  // When >= 0, handed to it as descriptor 3, the way systemd passes a socket:
  // with LISTEN_FDS=1 and LISTEN_PID its own PID, unless `env` sets them.
  int listen_fd = -1;
};

// A tarvexd child; the destructor ends it by its PID.
class Daemon {
 public:
  static constexpr int kStartMs = 10000;
  // Starts tarvexd with `args` and waits (bounded) for its listening line.
  // started() is false when it exited first; exitCode() then says how.
  explicit Daemon(std::vector<std::string> args) : Daemon(std::move(args), DaemonLaunch{}) {}
  Daemon(std::vector<std::string> args, const DaemonLaunch& launch);
  ~Daemon();
  // Waits (bounded) for the listening line or for the end of its output.
  bool awaitStart();
  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Waits (bounded) for the child to end; returns its exit code, or 128+signal.
  int wait();
  // Stops it with SIGKILL and reaps it.
  void kill();
  // What it has written to stderr and stdout so far (read after it ended, or
  // on the go).
  std::string stderrText();
  std::string stdoutText();

 private:
  bool waitForListening(int start_ms);
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool stderr_unread_ = false;
  bool started_ = false;
  int exit_code_ = -1;
  std::string stdout_;
  std::string stderr_;
};

// Waits (bounded) until the daemon's stderr holds `text`.
bool saysWithin(Daemon& daemon, const std::string& text, int ms);

// Asks for the SIGUSR2 report and returns its line (bounded wait; "" if none).
std::string reportOf(Daemon& daemon);

std::vector<std::string> daemonArgs(const std::string& socket, std::vector<std::string> more = {});

// A connected Unix stream socket (SOCK_CLOEXEC and `type_flags`, such as
// SOCK_NONBLOCK), or -1.
int connectTo(const std::string& path, int type_flags = 0);

// A well-behaved library client that writes and reads back a variable: the
// daemon on `socket` still serves.
bool serves(const std::string& socket);

// A plain connection speaking raw bytes, for frames the library never sends.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path);
  ~RawConnection();
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Bytes received within `ms`; "" on time-out; closed() tells end of stream.
  std::string receive(int ms);
  // True when the peer closes the connection within `ms`.
  bool closedWithin(int ms);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string helloFrame(uint16_t version = 1);
std::string readFrame(const std::string& name);
std::string writeFrame(const std::string& name, const std::string& value);

// A fake driver on a socket: each accepted connection is handed to `serve`,
// on one thread, until the object is destroyed.
class FakeDriver {
 public:
  using Session = std::function<void(int fd, const std::atomic<bool>& stop)>;
  FakeDriver(const std::string& path, Session serve);
  ~FakeDriver();
  // Total bytes the fake has received on all connections.
  size_t bytesReceived() const { return received_; }
  void addReceived(size_t n) { received_ += n; }

 private:
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

// A listening socket that never accepts: a driver that is there and silent.
// fillBacklog() queues connections until the next connect has to wait.
class SilentListener {
 public:
  SilentListener(const std::string& path, int backlog);
  ~SilentListener();
  bool listening() const { return fd_ >= 0; }
  bool fillBacklog();
  // Accepts one queued connection (and keeps it open), making room for one more.
  bool acceptOne();

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> queued_;
};

// Sends `sig` to the thread that made it, every `period_ms`, with a handler
// installed without SA_RESTART, so each blocking call it meets fails with
// EINTR. Aimed at one thread so that helper threads cannot absorb it.
class SignalStorm {
 public:
  SignalStorm(int sig, int period_ms);
  ~SignalStorm();
  int delivered() const { return delivered_; }

 private:
  int sig_;
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::atomic<int> delivered_{0};
  std::thread thread_;
};

// Reads one request frame (header and body) from `fd` within `ms`; "" if none.
std::string readRequest(int fd, int ms, FakeDriver* counter = nullptr);

template <typename F>
long long millisecondsOf(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0)
      .count();
}
