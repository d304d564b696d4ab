/*
 * Runs a real tarvexd as a child process and supplies raw peers for both ends of its socket
 * protocol. Daemon forks and execs the program, reads its output through two pipes, and takes
 * "listening on" on stdout as the sign that it has started. RawConnection plays a client and sends
 * the bytes the frame builders make, while FakeDriver and SilentListener play the listening side.
 * SignalStorm interrupts the thread that created it. The types that hold processes, threads or
 * descriptors give them up in their destructors, where the order of steps matters.
 */
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "DUVA_IPC_NS_API.h"

#ifndef TARVEXD_PATH
#error "TARVEXD_PATH must name the tarvexd under test"
#endif

namespace {

constexpr int kWaitMs = 5000;

// High byte first: 300 becomes 0x01 0x2c. Bits above the low 16 are dropped, so lengths must not
// exceed 65535.
std::string u16(size_t v) {
  return {char(v >> 8), char(v & 0xff)};
}
std::string u32(size_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v & 0xff)};
}
std::string frame(const std::string& body) {
  return u32(body.size()) + body;
}

// Also true on a hang-up or error, so the recv that follows may return 0 or -1 instead of data.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
  char tmpl[] = "/tmp/tarvex-test-XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::filesystem::remove_all(path_);
}

std::vector<std::string> daemonArgs(const std::string& socket, std::vector<std::string> more) {
  std::vector<std::string> args{"--socket", socket};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

namespace {

// Fills the pipe behind `write_fd` to the brim, then leaves it blocking, as a
// daemon's inherited stderr would be.
void fillPipe(int write_fd) {
  // Non-blocking during the fill, so the write that finds the pipe full fails instead of hanging.
  fcntl(write_fd, F_SETFL, O_NONBLOCK);
  std::string filler(4096, 'x');
  while (write(write_fd, filler.data(), filler.size()) > 0) {
  }
  // The flag belongs to the open file description, which the child's stderr will share, so it is
  // cleared here before the fork.
  fcntl(write_fd, F_SETFL, 0);
}

// Enough for the largest 64-bit unsigned value, 18446744073709551615.
constexpr size_t kPidDigits = 20;

// In the child, before exec: only async-signal-safe calls. `pid_slot`, when
// set, has room for kPidDigits and a NUL and gets the child's PID.
void prepareChild(const DaemonLaunch& launch, char* pid_slot) {
  // Holds the child back until a byte arrives or the other end closes; a signal only restarts the
  // read.
  if (launch.gate_fd >= 0) {
    char c;
    while (read(launch.gate_fd, &c, 1) < 0 && errno == EINTR) {
    }
  }
  if (pid_slot) {
    char digits[kPidDigits];
    size_t n = 0;
    // Digits come out lowest first and are then reversed: 1234 is gathered as 4, 3, 2, 1. This is
    // done by hand because snprintf is not async-signal-safe.
    for (unsigned long v = (unsigned long)getpid(); n == 0 || v; v /= 10)
      digits[n++] = char('0' + v % 10);
    for (size_t i = 0; i < n; i++) pid_slot[i] = digits[n - 1 - i];
    pid_slot[n] = '\0';
  }
  int first_closed = 3;
  if (launch.listen_fd >= 0) {
    // The socket has to be at descriptor 3. dup2 onto the same number changes nothing and would
    // leave close-on-exec set, so that case clears the flag itself.
    if (launch.listen_fd == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(launch.listen_fd, 3) != 3)
      _exit(126);
    first_closed = 4;
  }
  // Whatever the test runner left open would count against open_files and
  // keep peers alive; the daemon starts with its standard three alone.
  rlimit open_max{};
  rlim_t last = getrlimit(RLIMIT_NOFILE, &open_max) == 0 ? open_max.rlim_cur : 1024;
  // The limit was read before open_files lowers it below. The cap of 65536 keeps a very high limit
  // from making this loop slow.
  for (rlim_t fd = rlim_t(first_closed); fd < last && fd < 65536; fd++) close(int(fd));
  if (launch.address_space) {
    rlimit lim{launch.address_space, launch.address_space};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
  }
  if (launch.open_files) {
    rlimit lim{launch.open_files, launch.open_files};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
  }
  // setuid comes last: once root is given up, setgroups and setgid would be refused.
  if (launch.as_user &&
      (setgroups(0, nullptr) != 0 || setgid(launch.gid) != 0 || setuid(launch.uid) != 0))
    _exit(126);
}

}  // namespace

// Arguments and environment are built before the fork, since the child may only make
// async-signal-safe calls. Failures in the child appear as exit codes: 126 from its preparation,
// 127 from the exec. With a gate the constructor returns without waiting, and the caller runs
// awaitStart() once the gate is open.
Daemon::Daemon(std::vector<std::string> args, const DaemonLaunch& launch) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  stderr_unread_ = launch.stderr_full;
  if (stderr_unread_) fillPipe(err[1]);
  std::vector<char*> argv{const_cast<char*>(TARVEXD_PATH)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; e++) {
    bool replaced = false;
    // The '=' is part of the comparison, so replacing PATH does not also remove PATHEXT.
    for (const auto& kv : launch.env)
      replaced |= std::strncmp(*e, (kv.first + "=").c_str(), kv.first.size() + 1) == 0;
    if (launch.listen_fd >= 0) replaced |= std::strncmp(*e, "LISTEN_", 7) == 0;
    if (!replaced) env_text.push_back(*e);
  }
  for (const auto& [name, value] : launch.env) env_text.push_back(name + "=" + value);
  auto given = [&launch](const char* name) {
    return std::any_of(launch.env.begin(), launch.env.end(),
                       [name](const auto& kv) { return kv.first == name; });
  };
  bool own_pid = launch.listen_fd >= 0 && !given("LISTEN_PID");
  if (launch.listen_fd >= 0 && !given("LISTEN_FDS")) env_text.push_back("LISTEN_FDS=1");
  // The child's PID is unknown until after the fork, so 20 zeros reserve room that the child
  // overwrites in its own copy of the memory.
  if (own_pid) env_text.push_back("LISTEN_PID=" + std::string(kPidDigits, '0'));
  std::vector<char*> envp;
  // Pointers are taken only after env_text has stopped growing, because a push_back could move the
  // strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The last element is the null terminator, so size() - 2 is the LISTEN_PID entry, which was
  // added last.
  char* pid_slot = own_pid ? envp[envp.size() - 2] + std::strlen("LISTEN_PID=") : nullptr;
  pid_ = fork();
  if (pid_ == 0) {
    // The copies made by dup2 lack close-on-exec, so 1 and 2 survive the exec while the original
    // pipe ends are closed by it.
    dup2(out[1], 1);
    dup2(err[1], 2);
    prepareChild(launch, pid_slot);
    execve(TARVEXD_PATH, argv.data(), envp.data());
    _exit(127);
  }
  // Unless the parent closes its write ends, the daemon's exit would not show as a hang-up on the
  // pipes, which waitForListening depends on.
  close(out[1]);
  close(err[1]);
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  fcntl(stdout_fd_, F_SETFL, O_NONBLOCK);
  fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
  if (pid_ > 0 && launch.gate_fd < 0) awaitStart();
}

bool Daemon::awaitStart() {
  started_ = pid_ > 0 && waitForListening(kStartMs);
  return started_;
}

// Waits for the line on stdout until the deadline, or until stdout closes
// because the daemon exited.
bool Daemon::waitForListening(int start_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_ms);
  for (;;) {
    if (stdoutText().find("listening on") != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{stdout_fd_, POLLIN, 0};
    if (poll(&p, 1, int(left)) > 0 && !(p.revents & POLLIN)) return false;  // closed
    stderrText();  // keep its pipe from filling up
  }
}

Daemon::~Daemon() {
  // Asks for a clean stop first; SIGKILL follows only if the daemon is still there after kWaitMs.
  if (pid_ > 0 && exit_code_ < 0) {
    signal(SIGTERM);
    if (wait() < 0) kill();
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

// Returns the exit code, 128 plus the signal number for a death by signal (137 for SIGKILL), or -1
// if the child has not ended in time. The result is kept because a child can be reaped only once.
int Daemon::wait() {
  if (exit_code_ >= 0 || pid_ <= 0) return exit_code_;
  for (int waited = 0; waited < kWaitMs; waited += 10) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    stderrText();  // keep its pipes from filling up
    stdoutText();
    usleep(10000);
  }
  return -1;
}

void Daemon::kill() {
  if (pid_ <= 0 || exit_code_ >= 0) return;
  signal(SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  exit_code_ = 128 + SIGKILL;
}

namespace {
// Appends what the non-blocking `fd` holds now.
void drain(int fd, std::string& into) {
  char buf[4096];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) into.append(buf, size_t(n));
}
}  // namespace

std::string Daemon::stderrText() {
  // A pipe that was filled on purpose has to stay full, so nothing is read from it.
  if (!stderr_unread_) drain(stderr_fd_, stderr_);
  return stderr_;
}

std::string Daemon::stdoutText() {
  drain(stdout_fd_, stdout_);
  return stdout_;
}

bool saysWithin(Daemon& daemon, const std::string& text, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (daemon.stderrText().find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

std::string reportOf(Daemon& daemon) {
  // Only text after this point counts, so an earlier report is not taken for the answer.
  size_t seen = daemon.stderrText().size();
  daemon.signal(SIGUSR2);
  for (int waited = 0; waited < kWaitMs; waited += 10) {
    std::string text = daemon.stderrText();
    // Looks at complete lines only; one still missing its newline is picked up in a later round,
    // which starts again from `seen`.
    for (size_t at = seen, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string line = text.substr(at, end - at);
      if (line.find(" with a deadline running, ") != std::string::npos) return line;
    }
    usleep(10000);
  }
  return "";
}

int connectTo(const std::string& path, int type_flags) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

RawConnection::RawConnection(const std::string& path) : fd_(connectTo(path)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

// MSG_NOSIGNAL makes a closed peer a false return rather than a SIGPIPE that would end the test. A
// partial send is false as well.
bool RawConnection::send(const std::string& bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// One recv, so a long reply may come back in part. Empty can mean a timeout, a close or an error.
std::string RawConnection::receive(int ms) {
  if (!readable(fd_, ms)) return "";
  char buf[8192];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Data that arrives while waiting is read and thrown away, so replies have to be collected before
// this call. A receive error counts as closed.
bool RawConnection::closedWithin(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!readable(fd_, 50)) continue;
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

std::string helloFrame(uint16_t version) {
  // The body is 1 + 4 + 2 = 7 bytes; the length in front counts the body alone, making 11 bytes in
  // all.
  return frame(std::string("\x01TVXP", 5) + u16(version));
}

std::string readFrame(const std::string& name) {
  return frame("\x02" + u16(name.size()) + name);
}

std::string writeFrame(const std::string& name, const std::string& value) {
  return frame("\x03" + u16(name.size()) + name + u16(value.size()) + value);
}

FakeDriver::FakeDriver(const std::string& path, Session serve) {
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listen_fd_, 16);
  // Sessions run one after another on this thread, so `serve` has to return once stop_ is set, or
  // the destructor's join hangs. Accepted sockets stay open until the thread ends, even after
  // their session returns.
  thread_ = std::thread([this, serve] {
    std::vector<int> fds;
    while (!stop_) {
      if (!readable(listen_fd_, 20)) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      fds.push_back(fd);
      serve(fd, stop_);
    }
    for (int fd : fds) close(fd);
  });
}

// The thread still polls listen_fd_ until it is joined, so the descriptor is closed last.
FakeDriver::~FakeDriver() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

// Returns once the first whole frame is in, together with any later bytes the same recv brought. A
// timeout or close gives an empty string, though `counter` has still been told of the bytes
// received.
std::string readRequest(int fd, int ms, FakeDriver* counter) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (got.size() >= 4) {
      size_t body = (uint8_t(got[0]) << 24) | (uint8_t(got[1]) << 16) | (uint8_t(got[2]) << 8) |
                    uint8_t(got[3]);
      if (got.size() >= 4 + body) return got;
    }
    if (!readable(fd, 20)) continue;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    if (counter) counter->addReceived(size_t(n));
    got.append(buf, size_t(n));
  }
  return "";
}

SilentListener::SilentListener(const std::string& path, int backlog) : path_(path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd_, backlog) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

SilentListener::~SilentListener() {
  for (int fd : queued_) close(fd);
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

// True only when connect reports EAGAIN, the sign of a full queue on a non-blocking Unix socket.
// The connected sockets are held in queued_ until destruction.
bool SilentListener::fillBacklog() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  for (int i = 0; i < 1000; i++) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // errno is read before close, which may change it.
      bool full = errno == EAGAIN;
      close(fd);
      return full;
    }
    queued_.push_back(fd);
  }
  return false;
}

bool SilentListener::acceptOne() {
  if (!readable(fd_, 1000)) return false;
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  queued_.push_back(fd);
  return true;
}

namespace {
// A signal handler receives no object, so the running SignalStorm publishes its counter here. That
// allows one storm at a time.
std::atomic<int>* storm_count = nullptr;
void countSignal(int) {
  if (storm_count) storm_count->fetch_add(1);
}
}  // namespace

SignalStorm::SignalStorm(int sig, int period_ms) : sig_(sig) {
  storm_count = &delivered_;
  struct sigaction sa {};
  sa.sa_handler = countSignal;  // no SA_RESTART
  sigemptyset(&sa.sa_mask);
  sigaction(sig_, &sa, &old_);
  // The target is the constructing thread, so the object must be created on the thread whose calls
  // are to be interrupted.
  pthread_t target = pthread_self();
  thread_ = std::thread([this, target, period_ms] {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
      if (!stop_) pthread_kill(target, sig_);
    }
  });
}

SignalStorm::~SignalStorm() {
  stop_ = true;
  // Joined before the old action is restored, so the storm sends no signal that the old action
  // would have to handle.
  thread_.join();
  sigaction(sig_, &old_, nullptr);
  storm_count = nullptr;
}

// Needs a write and a matching read, not just a successful open. It leaves a variable named
// "probe" in the daemon.
bool serves(const std::string& socket) {
  _IPC_NS_Client* c = dv_ipc_ns_open_path(socket.c_str());
  if (!c) return false;
  char buf[50];
  bool ok = dv_ipc_ns_write_var(c, "probe", "ok") == DV_IPC_NS_OK &&
            dv_ipc_ns_read_var(c, buf, 50, "probe") == DV_IPC_NS_OK && std::strcmp(buf, "ok") == 0;
  dv_ipc_ns_close(c);
  return ok;
}
