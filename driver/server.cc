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
#include <new>

#include "request.h"
#include "wire.h"

namespace {

constexpr uint64_t kListenToken = 1;
constexpr uint64_t kSignalToken = 2;
constexpr uint64_t kControlToken = 3;
constexpr uint64_t kStdinToken = 4;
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

unsigned long long idOf(uint64_t id) {
  return static_cast<unsigned long long>(id);
}

std::string statusText(int32_t status) {
  switch (status) {
    case DV_IPC_NS_ERR_NOT_FOUND:
      return "not found";
    case DV_IPC_NS_ERR_INVALID_NAME:
      return "invalid name";
    case DV_IPC_NS_ERR_NAME_TOO_LONG:
      return "name too long";
    case DV_IPC_NS_ERR_VALUE_TOO_LONG:
      return "value too long";
    case DV_IPC_NS_ERR_INVALID_VALUE:
      return "invalid value";
    case DV_IPC_NS_ERR_STORE_FULL:
      return "store full";
    default:
      return "refused";
  }
}

}  // namespace

struct Server::Client {
  int fd;
  uint64_t id;
  Session session;
  bool closing = false;      // close once the output is flushed
  bool peer_done = false;    // the peer sent its last byte
  bool incomplete = false;   // the bytes held end in the middle of a frame
  bool on_deadline = false;  // counted in clients_on_deadline_
  uint32_t watched = 0;      // events registered with epoll
  int64_t connected_ms;
  int64_t partial_since_ms = 0;  // when the incomplete frame began
  int64_t unread_since_ms = 0;   // since when the peer takes none of its replies
  size_t delayed_bytes = 0;
  size_t out_off = 0;
  std::string out;
  tvx_reader in;

  Client(int fd_, uint64_t id_, int64_t now) : fd(fd_), id(id_), connected_ms(now) {
    tvx_reader_init(&in);
  }
  ~Client() { ::close(fd); }
};

Server::Server(int listen_fd, int signal_fd, VariableStore& store, const ServerOptions& options)
    : listen_fd_(listen_fd),
      signal_fd_(signal_fd),
      store_(store),
      options_(options),
      notes_(STDERR_FILENO, options.quiet),
      next_id_(kFirstClientId) {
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

// Made here rather than in run(), so that serving starts with no allocation
// left to fail.
void Server::setControlSocket(int fd) {
  control_ = std::make_unique<ControlChannel>(fd, *this);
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
    dropOverdueClients(now);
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
      control_->onReady();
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
  if (clients_on_deadline_ > 0 && !paused_)
    sooner(last_sweep_ms_ + kSweepMs > now ? last_sweep_ms_ + kSweepMs - now : 0);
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
        notes_.report("%zu clients, %zu with a deadline running, %zu variables%s", clients_.size(),
                      clients_on_deadline_, store_.size(), paused_ ? ", paused" : "");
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

void Server::refuseConnection(int fd) {
  ::close(fd);
  int64_t now = nowMs();
  if (now - last_refusal_note_ms_ < kRefusalNoteMs) return;
  last_refusal_note_ms_ = now;
  note("%zu clients connected, the most it serves; refusing new connections", clients_.size());
}

void Server::noteNoMemoryForClient() {
  int64_t now = nowMs();
  if (now - last_memory_note_ms_ < kRefusalNoteMs) return;
  last_memory_note_ms_ = now;
  note("out of memory for a new client; connection closed");
}

// Takes over `fd`: serves it from now on, or closes it.
void Server::admit(int fd) {
  std::unique_ptr<Client> client;
  try {
    client = std::make_unique<Client>(fd, next_id_++, nowMs());
  } catch (const std::bad_alloc&) {
    ::close(fd);
    noteNoMemoryForClient();
    return;
  }
  uint64_t id = client->id;
  try {
    clients_.emplace(id, std::move(client));
  } catch (const std::bad_alloc&) {
    noteNoMemoryForClient();  // the client, wherever it is now, closes its fd
    return;
  }
  Client& c = *clients_.at(id);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    drop(id);
    return;
  }
  c.watched = EPOLLIN;
  countDeadline(c);
}

void Server::onListenReadable() {
  for (int i = 0; i < kMaxAcceptsPerWake; i++) {
    int fd = acceptConnection(listen_fd_, spare_, [this](int victim) { refuseConnection(victim); });
    if (fd == kAcceptAgain) continue;
    if (fd < 0) return;
    if (clients_.size() >= options_.max_clients) {
      refuseConnection(fd);
      continue;
    }
    admit(fd);
  }
}

void Server::onClientEvent(uint64_t id, uint32_t events) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;  // dropped earlier in this round
  Client& c = *it->second;
  bool keep = true;
  if (events & EPOLLOUT) keep = flush(c) && processFrames(c) && flush(c);
  if (keep && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) keep = readFrom(c, events);
  if (keep)
    settle(c);
  else
    drop(id);
}

bool Server::readFrom(Client& c, uint32_t events) {
  // A hang-up is reported even while reading is paused; the peer is gone then.
  if (!(c.watched & EPOLLIN)) return !(events & (EPOLLHUP | EPOLLERR));
  size_t room = 0;
  uint8_t* space = tvx_reader_space(&c.in, &room);
  if (room == 0) return !(events & (EPOLLHUP | EPOLLERR));  // recv of 0 bytes reads as the end
  ssize_t n = recv(c.fd, space, room, 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) {
    // Half-closed, perhaps: what came before the end is still answered.
    c.peer_done = true;
    return processFrames(c) && flush(c);
  }
  tvx_reader_commit(&c.in, size_t(n));
  return processFrames(c) && flush(c);
}

size_t Server::pendingBytes(const Client& c) const {
  return c.out.size() - c.out_off + c.delayed_bytes;
}

bool Server::processFrames(Client& c) {
  if (paused_) return true;
  bool starved = false;  // stopped for want of bytes, not for want of room
  while (!c.closing && pendingBytes(c) < kMaxPendingBytes) {
    const uint8_t* body = nullptr;
    size_t len = 0;
    int got = tvx_reader_take(&c.in, &body, &len);
    if (got < 0) {
      note("client %llu: frame of %u bytes is outside 1..%d; connection closed", idOf(c.id),
           tvx_body_length(c.in.buf + c.in.off), TVX_MAX_BODY);
      return false;
    }
    if (got == 0) {
      starved = true;
      break;
    }
    if (!handleFrame(c, body, len)) return false;
  }
  bool incomplete = starved && tvx_reader_pending(&c.in) > 0;
  if (incomplete && !c.incomplete) c.partial_since_ms = nowMs();
  c.incomplete = incomplete;
  return true;
}

bool Server::handleFrame(Client& c, const uint8_t* body, size_t len) {
  std::array<uint8_t, TVX_MAX_FRAME> frame;
  Handled h =
      handleRequest(store_, c.session, body, len, frame.data(), control_ ? &double_ : nullptr);
  switch (h.outcome) {
    case Outcome::Answered:
      break;
    case Outcome::VersionMismatch:
      note("client %llu: protocol version %u is not %d; connection closed", idOf(c.id),
           h.asked_version, TVX_PROTOCOL_VERSION);
      c.closing = true;
      break;
    case Outcome::Malformed:
    case Outcome::Unexpected:
      note("client %llu: malformed or unexpected frame; connection closed", idOf(c.id));
      return false;
  }
  if (reply(c, frame.data(), h.reply_len)) return true;
  note("client %llu: out of memory for a reply; connection closed", idOf(c.id));
  return false;
}

// False when there is no memory to hold the reply; nothing is changed then.
bool Server::reply(Client& c, const uint8_t* frame, size_t len) noexcept {
  try {
    queueReply(c, frame, len);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void Server::queueReply(Client& c, const uint8_t* frame, size_t len) {
  if (options_.latency_ms <= 0 && delayed_.empty()) {
    c.out.append(reinterpret_cast<const char*>(frame), len);
    return;
  }
  // Due times never go backwards, even when the latency is lowered, so the
  // queue stays in order and each client's replies keep theirs.
  int64_t due = nowMs() + options_.latency_ms;
  if (!delayed_.empty() && delayed_.back().due_ms > due) due = delayed_.back().due_ms;
  delayed_.push_back({due, c.id, std::string(reinterpret_cast<const char*>(frame), len)});
  c.delayed_bytes += len;
}

bool Server::flush(Client& c) {
  size_t before = c.out_off;
  while (c.out_off < c.out.size()) {
    ssize_t n =
        send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_off += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (c.out_off > before || c.unread_since_ms == 0) c.unread_since_ms = nowMs();
      return true;
    } else {
      return false;
    }
  }
  c.out.clear();
  c.out_off = 0;
  c.unread_since_ms = 0;
  return true;
}

// Nothing left to send and nothing more to answer.
bool Server::finished(const Client& c) const {
  if (pendingBytes(c) > 0) return false;
  if (c.closing) return true;
  return c.peer_done && !paused_ && (tvx_reader_pending(&c.in) == 0 || c.incomplete);
}

void Server::settle(Client& c) {
  if (finished(c)) {
    if (c.peer_done && c.incomplete)
      note("client %llu: disconnected in the middle of a frame", idOf(c.id));
    drop(c.id);
    return;
  }
  countDeadline(c);
  watch(c);
}

// Reads only while the client has room for replies; writes only while replies wait.
void Server::watch(Client& c) {
  uint32_t want = 0;
  if (!c.closing && !c.peer_done && pendingBytes(c) < kMaxPendingBytes &&
      tvx_reader_pending(&c.in) < sizeof c.in.buf)
    want |= EPOLLIN;
  if (c.out_off < c.out.size()) want |= EPOLLOUT;
  if (want == c.watched) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.watched = want;
}

Server::Wait Server::waitOf(const Client& c, int64_t* since_ms, int* limit_ms) const {
  *limit_ms = options_.stall_ms;
  if (c.unread_since_ms != 0) {
    *since_ms = c.unread_since_ms;
    return Wait::Replies;
  }
  if (c.peer_done || c.closing) return Wait::None;
  if (!c.session.greeted) {
    *since_ms = c.connected_ms;
    *limit_ms = options_.greeting_ms;
    return Wait::Greeting;
  }
  if (c.incomplete) {
    *since_ms = c.partial_since_ms;
    return Wait::Frame;
  }
  return Wait::None;
}

// Keeps count of the clients with a deadline, so that only then the loop
// wakes up to look for overdue ones.
void Server::countDeadline(Client& c) {
  int64_t since;
  int limit;
  bool on = waitOf(c, &since, &limit) != Wait::None;
  if (on == c.on_deadline) return;
  c.on_deadline = on;
  if (on)
    clients_on_deadline_++;
  else
    clients_on_deadline_--;
}

void Server::releaseDueReplies(int64_t now) {
  while (!paused_ && !delayed_.empty() && delayed_.front().due_ms <= now) {
    DelayedReply r = std::move(delayed_.front());
    delayed_.pop_front();
    auto it = clients_.find(r.client_id);
    if (it == clients_.end()) continue;
    Client& c = *it->second;
    c.delayed_bytes -= r.bytes.size();
    if (!moveIntoOutput(c, r.bytes)) {
      note("client %llu: out of memory for a reply; connection closed", idOf(c.id));
      drop(c.id);
      continue;
    }
    if (flush(c) && processFrames(c) && flush(c))
      settle(c);
    else
      drop(c.id);
  }
}

bool Server::moveIntoOutput(Client& c, std::string& bytes) noexcept {
  if (c.out.empty()) {
    c.out.swap(bytes);  // no copy, and so no allocation
    c.out_off = 0;
    return true;
  }
  try {
    c.out += bytes;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void Server::dropOverdueClients(int64_t now) {
  if (paused_ || clients_on_deadline_ == 0 || now - last_sweep_ms_ < kSweepMs) return;
  last_sweep_ms_ = now;
  // Erasing a client leaves the iterators to the others valid, so the sweep
  // needs no list of its own (and no memory).
  for (auto it = clients_.begin(); it != clients_.end();) {
    uint64_t id = it->first;
    int64_t since;
    int limit;
    Wait w = waitOf(*it->second, &since, &limit);
    ++it;
    if (w == Wait::None || now - since < limit) continue;
    if (w == Wait::Greeting)
      note("client %llu: no greeting within %d ms; connection closed", idOf(id),
           options_.greeting_ms);
    else if (w == Wait::Replies)
      note("client %llu: replies not read for %d ms; connection closed", idOf(id),
           options_.stall_ms);
    else
      note("client %llu: frame incomplete for %d ms; connection closed", idOf(id),
           options_.stall_ms);
    drop(id);
  }
}

void Server::drop(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  if (it->second->on_deadline) clients_on_deadline_--;
  clients_.erase(it);  // closing the fd leaves the epoll set
}

void Server::dropAll(const char* why) {
  size_t n = clients_.size();
  clients_.clear();
  clients_on_deadline_ = 0;
  // Asked for by the operator, so never lost to the rate limit.
  if (!options_.quiet) notes_.report("dropped %zu connections %s", n, why);
}

// Deadlines start afresh: the clients waited for the daemon, not it for them.
void Server::resume() {
  paused_ = false;
  int64_t now = nowMs();
  for (auto& [id, c] : clients_) {
    if (!c->session.greeted) c->connected_ms = now;
    if (c->incomplete) c->partial_since_ms = now;
    if (c->unread_since_ms != 0) c->unread_since_ms = now;
  }
  releaseDueReplies(now);
  // Serving one client drops at most that one, which leaves `it` valid.
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& c = *it->second;
    ++it;
    if (flush(c) && processFrames(c) && flush(c))
      settle(c);
    else
      drop(c.id);
  }
}

void Server::controlOutOfMemory() {
  note("control connection: out of memory; connection closed");
}

std::string Server::control(const ControlCommand& command) {
  switch (command.kind) {
    case ControlCommand::Kind::Set: {
      int32_t status = store_.write(command.name, command.value);
      if (status == DV_IPC_NS_OK) return "ok";
      return "error " + std::to_string(status) + " " + statusText(status);
    }
    case ControlCommand::Kind::Get: {
      std::string_view value;
      int32_t status = store_.read(command.name, &value);
      if (status == DV_IPC_NS_OK) return "ok " + percentEncode(value);
      return "error " + std::to_string(status) + " " + statusText(status);
    }
    case ControlCommand::Kind::DropAll:
      dropAll("on request of the control channel");
      return "ok";
    case ControlCommand::Kind::Pause:
      paused_ = true;
      return "ok";
    case ControlCommand::Kind::Resume:
      if (paused_) resume();
      return "ok";
    case ControlCommand::Kind::Latency:
      options_.latency_ms = command.latency_ms;
      return "ok";
    case ControlCommand::Kind::Calls:
    case ControlCommand::Kind::ClearCalls:
    case ControlCommand::Kind::Fail:
    case ControlCommand::Kind::Unfail:
      return double_.control(command);
    case ControlCommand::Kind::Bad:
      break;
  }
  return "error " + command.error;
}
