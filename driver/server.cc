#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wire.h"

namespace {

constexpr uint64_t kListenToken = 1;
constexpr uint64_t kSignalToken = 2;
constexpr uint64_t kFirstClientId = 16;
constexpr size_t kMaxPendingBytes = 64 * 1024;  // replies a client has not read yet
constexpr int kMaxAcceptsPerWake = 64;
constexpr int kMaxEvents = 256;
constexpr int64_t kSweepMs = 1000;
constexpr int64_t kRefusalNoteMs = 1000;

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

struct Server::Client {
  int fd;
  uint64_t id;
  bool greeted = false;
  bool closing = false;  // close once the output is flushed
  uint32_t watched = 0;  // events registered with epoll
  size_t in_len = 0;
  int64_t partial_since_ms = 0;  // when the incomplete frame in `in` began
  size_t delayed_bytes = 0;
  size_t out_off = 0;
  std::string out;
  std::array<uint8_t, TVX_MAX_FRAME> in;

  Client(int fd_, uint64_t id_) : fd(fd_), id(id_) {}
  ~Client() { ::close(fd); }
};

Server::Server(int listen_fd, int signal_fd, VariableStore& store, const ServerOptions& options)
    : listen_fd_(listen_fd),
      signal_fd_(signal_fd),
      store_(store),
      options_(options),
      next_id_(kFirstClientId) {}

Server::~Server() {
  clients_.clear();
  if (spare_fd_ >= 0) ::close(spare_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void Server::note(const char* format, ...) const {
  if (options_.quiet) return;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "tarvexd: %s\n", line);
}

bool Server::setUp() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return false;
  // Held in reserve so that running out of descriptors can still be answered.
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenToken;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) return false;
  ev.data.u64 = kSignalToken;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev) == 0;
}

int Server::run() {
  if (!setUp()) {
    std::fprintf(stderr, "tarvexd: epoll: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<epoll_event> events(kMaxEvents);
  while (!stopping_) {
    int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents, nextTimeout(nowMs()));
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "tarvexd: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    for (int i = 0; i < n && !stopping_; i++) {
      uint64_t token = events[i].data.u64;
      if (token == kListenToken)
        onListenReadable();
      else if (token == kSignalToken)
        onSignal();
      else
        onClientEvent(token, events[i].events);
    }
    int64_t now = nowMs();
    releaseDueReplies(now);
    dropStalledClients(now);
  }
  return 0;
}

int Server::nextTimeout(int64_t now) const {
  int64_t wait = -1;
  if (!delayed_.empty()) wait = delayed_.front().due_ms > now ? delayed_.front().due_ms - now : 0;
  if (partial_clients_ > 0) {
    int64_t sweep = last_sweep_ms_ + kSweepMs > now ? last_sweep_ms_ + kSweepMs - now : 0;
    if (wait < 0 || sweep < wait) wait = sweep;
  }
  return int(wait);
}

// Keeps count of the clients with an incomplete frame, so that only then the
// loop wakes up to look for stalled ones.
void Server::markPartial(Client& c, int64_t since_ms) {
  if ((c.partial_since_ms != 0) != (since_ms != 0)) partial_clients_ += since_ms != 0 ? 1 : -1;
  c.partial_since_ms = since_ms;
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
        std::fprintf(stderr, "tarvexd: %zu clients, %zu variables\n", clients_.size(),
                     store_.size());
        break;
    }
  }
}

void Server::refuseConnection(int fd) {
  ::close(fd);
  int64_t now = nowMs();
  if (now - last_refusal_note_ms_ < kRefusalNoteMs) return;
  last_refusal_note_ms_ = now;
  note("%zu clients connected, the most it serves; refusing new connections", clients_.size());
}

void Server::onListenReadable() {
  for (int i = 0; i < kMaxAcceptsPerWake; i++) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
        // Accept and close one, or the listening socket stays readable forever.
        ::close(spare_fd_);
        int victim = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        spare_fd_ = -1;
        if (victim >= 0) refuseConnection(victim);
        spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        continue;
      }
      return;  // EAGAIN, or a failure the next wake will meet again
    }
    if (clients_.size() >= options_.max_clients) {
      refuseConnection(fd);
      continue;
    }
    auto client = std::make_unique<Client>(fd, next_id_++);
    Client& c = *client;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c.id;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) continue;  // closed with `client`
    c.watched = EPOLLIN;
    clients_.emplace(c.id, std::move(client));
  }
}

void Server::onClientEvent(uint64_t id, uint32_t events) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;  // dropped earlier in this round
  Client& c = *it->second;
  bool keep = true;
  if (events & EPOLLOUT) keep = flush(c) && processFrames(c) && flush(c);
  if (keep && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) keep = readFrom(c, events);
  if (keep) {
    watch(c);
  } else {
    drop(id);
  }
}

bool Server::readFrom(Client& c, uint32_t events) {
  // A hang-up is reported even while reading is paused; the peer is gone then.
  if (!(c.watched & EPOLLIN)) return !(events & (EPOLLHUP | EPOLLERR));
  ssize_t n = recv(c.fd, c.in.data() + c.in_len, c.in.size() - c.in_len, 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) {
    if (c.in_len > 0)
      note("client %llu: disconnected in the middle of a frame", (unsigned long long)c.id);
    return false;
  }
  c.in_len += size_t(n);
  return processFrames(c) && flush(c);
}

size_t Server::pendingBytes(const Client& c) const {
  return c.out.size() - c.out_off + c.delayed_bytes;
}

bool Server::processFrames(Client& c) {
  size_t off = 0;
  while (!c.closing && pendingBytes(c) < kMaxPendingBytes) {
    size_t have = c.in_len - off;
    if (have < TVX_HEADER_SIZE) break;
    uint32_t body = tvx_body_length(&c.in[off]);
    if (body == 0 || body > TVX_MAX_BODY) {
      note("client %llu: frame of %u bytes is outside 1..%d; connection closed",
           (unsigned long long)c.id, body, TVX_MAX_BODY);
      return false;
    }
    if (have < TVX_HEADER_SIZE + body) break;
    if (!handleFrame(c, &c.in[off + TVX_HEADER_SIZE], body)) return false;
    off += TVX_HEADER_SIZE + body;
  }
  if (off > 0) {
    std::memmove(c.in.data(), c.in.data() + off, c.in_len - off);
    c.in_len -= off;
    markPartial(c, 0);
  }
  if (c.in_len > 0 && c.partial_since_ms == 0) markPartial(c, nowMs());
  return true;
}

bool Server::handleFrame(Client& c, const uint8_t* body, size_t len) {
  tvx_message m;
  if (tvx_decode_request(body, len, &m) != 0 || (m.kind == TVX_HELLO) == c.greeted) {
    note("client %llu: malformed or unexpected frame; connection closed", (unsigned long long)c.id);
    return false;
  }
  std::array<uint8_t, TVX_MAX_FRAME> frame;
  size_t size = 0;
  std::string_view name(reinterpret_cast<const char*>(m.name.data), m.name.len);
  switch (m.kind) {
    case TVX_HELLO:
      if (m.version == TVX_PROTOCOL_VERSION) {
        c.greeted = true;
        size = tvx_encode_hello_reply(frame.data(), TVX_PROTOCOL_VERSION, DV_IPC_NS_OK);
      } else {
        note("client %llu: protocol version %u is not %d; connection closed",
             (unsigned long long)c.id, m.version, TVX_PROTOCOL_VERSION);
        c.closing = true;
        size = tvx_encode_hello_reply(frame.data(), TVX_PROTOCOL_VERSION,
                                      DV_IPC_NS_ERR_VERSION_MISMATCH);
      }
      break;
    case TVX_READ: {
      std::string_view value;
      int32_t status = store_.read(name, &value);
      size = status == DV_IPC_NS_OK
                 ? tvx_encode_read_reply(
                       frame.data(), reinterpret_cast<const uint8_t*>(value.data()), value.size())
                 : tvx_encode_status_reply(frame.data(), TVX_READ, status);
      break;
    }
    case TVX_WRITE: {
      std::string_view value(reinterpret_cast<const char*>(m.value.data), m.value.len);
      size = tvx_encode_status_reply(frame.data(), TVX_WRITE, store_.write(name, value));
      break;
    }
  }
  reply(c, frame.data(), size);
  return true;
}

void Server::reply(Client& c, const uint8_t* frame, size_t len) {
  if (options_.latency_ms <= 0) {
    c.out.append(reinterpret_cast<const char*>(frame), len);
    return;
  }
  // One latency for everyone keeps the queue in order of due time.
  delayed_.push_back({nowMs() + options_.latency_ms, c.id,
                      std::string(reinterpret_cast<const char*>(frame), len)});
  c.delayed_bytes += len;
}

bool Server::flush(Client& c) {
  while (c.out_off < c.out.size()) {
    ssize_t n =
        send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_off += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  c.out.clear();
  c.out_off = 0;
  return !(c.closing && c.delayed_bytes == 0);
}

// Reads only while the client has room for replies; writes only while replies wait.
void Server::watch(Client& c) {
  uint32_t want = 0;
  if (!c.closing && pendingBytes(c) < kMaxPendingBytes && c.in_len < c.in.size()) want |= EPOLLIN;
  if (c.out_off < c.out.size()) want |= EPOLLOUT;
  if (want == c.watched) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.watched = want;
}

void Server::releaseDueReplies(int64_t now) {
  while (!delayed_.empty() && delayed_.front().due_ms <= now) {
    DelayedReply r = std::move(delayed_.front());
    delayed_.pop_front();
    auto it = clients_.find(r.client_id);
    if (it == clients_.end()) continue;
    Client& c = *it->second;
    c.delayed_bytes -= r.bytes.size();
    c.out += r.bytes;
    if (flush(c) && processFrames(c) && flush(c))
      watch(c);
    else
      drop(c.id);
  }
}

void Server::dropStalledClients(int64_t now) {
  if (now - last_sweep_ms_ < kSweepMs) return;
  last_sweep_ms_ = now;
  std::vector<uint64_t> stalled;
  for (const auto& [id, c] : clients_)
    if (c->partial_since_ms != 0 && now - c->partial_since_ms >= options_.stall_ms)
      stalled.push_back(id);
  for (uint64_t id : stalled) {
    note("client %llu: frame incomplete for %d ms; connection closed", (unsigned long long)id,
         options_.stall_ms);
    drop(id);
  }
}

void Server::drop(uint64_t id) {
  clients_.erase(id);
}  // closing the fd leaves the epoll set

void Server::dropAll(const char* why) {
  size_t n = clients_.size();
  clients_.clear();
  note("dropped %zu connections %s", n, why);
}
