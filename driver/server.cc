// The loop: the epoll set, its wake-ups and timeouts, signals, the stdin of
// whoever started the daemon, the once-a-second sweep, and the memory given
// back. The other parts of Server are in server_*.cc (see server.h).
#include "server.h"

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "server_client.h"

namespace {

constexpr uint64_t kListenToken = 1;
constexpr uint64_t kSignalToken = 2;
constexpr uint64_t kControlToken = 3;
constexpr uint64_t kStdinToken = 4;
constexpr uint64_t kFirstClientId = 16;
constexpr int kMaxEvents = 256;
constexpr int64_t kSweepMs = 1000;
// glibc keeps freed memory for the process; once clients that left have freed
// this much, it is handed back to the system, at most once a second.
constexpr size_t kTrimAfterBytes = 1 << 20;
constexpr int64_t kTrimMs = 1000;

size_t shareOf(const ServerOptions& o) {
  if (o.max_clients_per_user == 0) return UserShares::defaultFor(o.max_clients);
  return o.max_clients_per_user < o.max_clients ? o.max_clients_per_user : o.max_clients;
}

}  // namespace

Server::Server(int listen_fd, int signal_fd, VariableStore& store, const ServerOptions& options)
    : listen_fd_(listen_fd),
      signal_fd_(signal_fd),
      store_(store),
      options_(options),
      notes_(STDERR_FILENO, options.quiet),
      next_id_(kFirstClientId),
      shares_(shareOf(options)) {
  if (options_.greeting_ms <= 0) options_.greeting_ms = options_.stall_ms;
}

Server::~Server() {
  clients_.clear();
  control_.reset();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void Server::note(const char* format, ...) {
  if (options_.quiet) return;
  char line[Notes::kMaxLine];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  notes_.note(nowMs(), "%s", line);
}

bool Server::setUp() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return false;
  // Held in reserve so that running out of descriptors can still be answered;
  // a daemon started without room for it would spin on its first full table.
  if (!spare_.renew()) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenToken;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) return false;
  ev.data.u64 = kSignalToken;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev) != 0) return false;
  ev.data.u64 = kStdinToken;
  if (options_.stop_on_stdin_eof && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, STDIN_FILENO, &ev) != 0) {
    if (errno != EPERM) return false;
    stopping_ = true;  // a file or /dev/null: always at its end already
  }
  if (!control_) return true;
  if (!control_->setUp()) return false;
  ev.data.u64 = kControlToken;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, control_->pollFd(), &ev) == 0;
}

int Server::run() {
  std::array<epoll_event, kMaxEvents> events;
  while (!stopping_) {
    int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents, nextTimeout(nowMs()));
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "tarvexd: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    for (int i = 0; i < n && !stopping_; i++) dispatch(events[i]);
    int64_t now = nowMs();
    releaseDueReplies(now);
    sweep(now);
    giveMemoryBack(now);
    notes_.tick(now);
  }
  return 0;
}

// Each path that allocates refuses its one request or connection when memory
// runs out; this is the net below them, so that a path missed costs at most
// the client it served and never the daemon.
void Server::dispatch(const epoll_event& event) {
  uint64_t token = event.data.u64;
  try {
    if (token == kListenToken)
      onListenReadable();
    else if (token == kSignalToken)
      onSignal();
    else if (token == kControlToken)
      control_->onReady(nowMs());
    else if (token == kStdinToken)
      onStdin();
    else
      onClientEvent(token, event.events);
  } catch (const std::bad_alloc&) {
    if (token < kFirstClientId) {
      note("out of memory; an event was left unserved");
    } else if (clients_.count(token)) {
      note("client %llu: out of memory; connection closed", idOf(token));
      drop(token);
    }
  }
}

int Server::nextTimeout(int64_t now) const {
  int64_t wait = -1;
  auto sooner = [&wait](int64_t ms) {
    if (ms >= 0 && (wait < 0 || ms < wait)) wait = ms;
  };
  if (!delayed_.empty() && !paused_)
    sooner(delayed_.front().due_ms > now ? delayed_.front().due_ms - now : 0);
  if (sweepWanted()) sooner(last_sweep_ms_ + kSweepMs > now ? last_sweep_ms_ + kSweepMs - now : 0);
  if (freed_since_trim_ >= kTrimAfterBytes)
    sooner(last_trim_ms_ + kTrimMs > now ? last_trim_ms_ + kTrimMs - now : 0);
  sooner(notes_.msUntilDue(now));
  return int(wait);
}

void Server::onSignal() {
  signalfd_siginfo info;
  while (read(signal_fd_, &info, sizeof info) == ssize_t(sizeof info)) {
    switch (info.ssi_signo) {
      case SIGTERM:
      case SIGINT:
      case SIGHUP:
        stopping_ = true;
        break;
      case SIGUSR1:
        dropAll("on SIGUSR1");
        break;
      case SIGUSR2:
        notes_.report(
            "%zu clients, %zu with a deadline running, %zu variables, %zu bytes of replies "
            "waiting%s",
            clients_.size(), clients_on_deadline_, store_.size(), allPendingBytes(),
            paused_ ? ", paused" : "");
        break;
    }
  }
}

// Whatever comes on stdin is ignored; its end means the parent is gone.
void Server::onStdin() {
  char buf[512];
  ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) stopping_ = true;
}

// Clients with a deadline running (not while paused: they wait for the
// daemon then), and control connections, which all have one.
bool Server::sweepWanted() const {
  return (clients_on_deadline_ > 0 && !paused_) || (control_ && control_->connections() > 0);
}

// Deadlines are looked at once a second, and only while some are running.
void Server::sweep(int64_t now) {
  if (now - last_sweep_ms_ < kSweepMs || !sweepWanted()) return;
  last_sweep_ms_ = now;
  if (control_) {
    size_t n = control_->closeIdle(now, options_.stall_ms);
    if (n > 0)
      note("%zu idle control connection%s closed after %d ms", n, n == 1 ? "" : "s",
           options_.stall_ms);
  }
  if (!paused_) dropOverdueClients(now);
}

void Server::giveMemoryBack(int64_t now) {
  if (freed_since_trim_ < kTrimAfterBytes || now - last_trim_ms_ < kTrimMs) return;
  last_trim_ms_ = now;
  freed_since_trim_ = 0;
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
