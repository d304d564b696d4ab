#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifndef TARVEXD_PATH
#error "TARVEXD_PATH must name the tarvexd under test"
#endif

namespace {

constexpr int kStartMs = 5000;
constexpr int kWaitMs = 5000;

std::string u16(size_t v) {
  return {char(v >> 8), char(v & 0xff)};
}
std::string u32(size_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v & 0xff)};
}
std::string frame(const std::string& body) {
  return u32(body.size()) + body;
}

int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

}  // namespace

TempDir::TempDir() {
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

// In the child, before exec: only async-signal-safe calls.
void prepareChild(const DaemonLaunch& launch) {
  if (launch.gate_fd >= 0) {
    char c;
    while (read(launch.gate_fd, &c, 1) < 0 && errno == EINTR) {
    }
  }
  if (launch.address_space) {
    rlimit lim{launch.address_space, launch.address_space};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
  }
  if (launch.as_user &&
      (setgroups(0, nullptr) != 0 || setgid(launch.gid) != 0 || setuid(launch.uid) != 0))
    _exit(126);
}

}  // namespace

Daemon::Daemon(std::vector<std::string> args, const DaemonLaunch& launch) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<char*> argv{const_cast<char*>(TARVEXD_PATH)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; e++) {
    bool replaced = false;
    for (const auto& kv : launch.env)
      replaced |= std::strncmp(*e, (kv.first + "=").c_str(), kv.first.size() + 1) == 0;
    if (!replaced) env_text.push_back(*e);
  }
  for (const auto& [name, value] : launch.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    prepareChild(launch);
    execve(TARVEXD_PATH, argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
  if (launch.gate_fd < 0) awaitStart();
}

bool Daemon::awaitStart() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  while (stdout_fd_ >= 0 && stdout_.find("listening on") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    if (!readable(stdout_fd_, 100)) continue;
    char buf[256];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    stdout_.append(buf, size_t(n));
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  started_ = stdout_.find("listening on") != std::string::npos;
  return started_;
}

Daemon::~Daemon() {
  if (pid_ > 0 && exit_code_ < 0) {
    signal(SIGTERM);
    if (wait() < 0) kill();
  }
  if (stderr_fd_ >= 0) close(stderr_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

int Daemon::wait() {
  if (exit_code_ >= 0 || pid_ <= 0) return exit_code_;
  for (int waited = 0; waited < kWaitMs; waited += 10) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    stderrText();  // keep its pipe from filling up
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

std::string Daemon::stderrText() {
  char buf[4096];
  ssize_t n;
  while (stderr_fd_ >= 0 && (n = read(stderr_fd_, buf, sizeof buf)) > 0) stderr_.append(buf, n);
  return stderr_;
}

RawConnection::RawConnection(const std::string& path) : fd_(connectTo(path)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

std::string RawConnection::receive(int ms) {
  if (!readable(fd_, ms)) return "";
  char buf[8192];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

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

FakeDriver::~FakeDriver() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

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
