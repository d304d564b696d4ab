#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "name_list.h"
#include "request.h"
#include "wire.h"

namespace {

constexpr uint64_t kListenToken = 1;
constexpr uint64_t kSignalToken = 2;
constexpr uint64_t kControlToken = 3;
constexpr uint64_t kStdinToken = 4;
constexpr uint64_t kFirstClientId = 16;
// A client's requests are read only while fewer bytes of its replies than the
// largest frame wait in the daemon, so that at most two frames ever wait.
constexpr size_t kMaxPendingBytes = TVX_MAX_FRAME;
constexpr size_t kOutputCapacity = 2 * TVX_MAX_FRAME;
constexpr size_t kKeptOutput = 512;  // a drained buffer larger than this is given back
constexpr int kMaxAcceptsPerWake = 64;
constexpr int kMaxEvents = 256;
constexpr int64_t kSweepMs = 1000;
// glibc keeps freed memory for the process; once clients that left have freed
// this much, it is handed back to the system, at most once a second.
constexpr size_t kTrimAfterBytes = 1 << 20;
constexpr int64_t kTrimMs = 1000;
// While paused, a client that sent this many separate batches of requests is
// not read further until resume, which bounds what the order of arrival costs.
constexpr size_t kMostHeldBatches = 16;

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

unsigned long long idOf(uint64_t id) {
  return static_cast<unsigned long long>(id);
}

size_t shareOf(const ServerOptions& o) {
  if (o.max_clients_per_user == 0) return UserShares::defaultFor(o.max_clients);
  return o.max_clients_per_user < o.max_clients ? o.max_clients_per_user : o.max_clients;
}

// True, and the time taken, when no note of this kind was written for a while:
// a flood of refusals is one note a second, not one per connection.
bool noteDue(int64_t& last_ms, int64_t now) {
  if (now - last_ms < 1000) return false;
  last_ms = now;
  return true;
}

std::string statusText(int32_t status) {
  switch (status) {
    case TVX_STATUS_NOT_FOUND:
      return "not found";
    case TVX_STATUS_INVALID_NAME:
      return "invalid name";
    case TVX_STATUS_NAME_TOO_LONG:
      return "name too long";
    case TVX_STATUS_VALUE_TOO_LONG:
      return "value too long";
    case TVX_STATUS_INVALID_VALUE:
      return "invalid value";
    case TVX_STATUS_STORE_FULL:
      return "store full";
    default:
      return "refused";
  }
}

// The whole frames a reader holds, not yet taken.
size_t wholeFrames(const tvx_reader& r) {
  size_t n = 0;
  for (size_t at = r.off; r.len - at >= TVX_HEADER_SIZE; n++) {
    uint32_t body = tvx_body_length(r.buf + at);
    if (body < 1 || body > TVX_MAX_BODY || r.len - at - TVX_HEADER_SIZE < body) break;
    at += TVX_HEADER_SIZE + body;
  }
  return n;
}

// A control command's reply to a refusal by the store's rules.
std::string refusal(int32_t status) {
  return "error " + std::to_string(status) + " " + statusText(status);
}

}  // namespace

struct Server::Client {
  int fd;
  uint64_t id;
  uid_t uid;  // the peer's user, whose share this connection counts in
  Session session;
  bool closing = false;      // close once the output is flushed
  bool peer_done = false;    // the peer sent its last byte
  bool incomplete = false;   // the bytes held end in the middle of a frame
  bool on_deadline = false;  // counted in clients_on_deadline_
  bool held_back = false;    // whole frames wait until its replies make room
  size_t held_frames = 0;    // whole frames read while paused, as counted in held_
  size_t held_batches = 0;   // its entries in held_
  uint32_t watched = 0;      // events registered with epoll
  int64_t connected_ms;
  int64_t partial_since_ms = 0;  // when the incomplete frame began
  int64_t unread_since_ms = 0;   // since when the peer takes none of its replies
  size_t delayed_bytes = 0;
  size_t out_off = 0;
  std::string out;
  tvx_reader in;

  Client(int fd, uint64_t id, uid_t uid, int64_t now)
      : fd(fd), id(id), uid(uid), connected_ms(now) {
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

void Server::refuseConnection(int fd) {
  ::close(fd);
  if (!noteDue(last_refusal_note_ms_, nowMs())) return;
  note("%zu clients connected, the most it serves; refusing new connections", clients_.size());
}

void Server::refuseOverShare(int fd, uid_t uid) {
  ::close(fd);
  if (!noteDue(last_share_note_ms_, nowMs())) return;
  note(
      "user %ld holds %zu of the %zu client slots, its share; refusing new connections "
      "from it (--max-clients-per-user)",
      uid == uid_t(-1) ? -1L : long(uid), shares_.held(uid), options_.max_clients);
}

void Server::noteNoMemoryForClient() {
  if (!noteDue(last_memory_note_ms_, nowMs())) return;
  note("out of memory for a new client; connection closed");
}

// Takes over `fd`, whose share `uid` has taken: serves it from now on, or
// closes it and gives the share back.
void Server::admit(int fd, uid_t uid) {
  std::unique_ptr<Client> client;
  try {
    client = std::make_unique<Client>(fd, next_id_++, uid, nowMs());
  } catch (const std::bad_alloc&) {
    ::close(fd);
    shares_.give(uid);
    noteNoMemoryForClient();
    return;
  }
  uint64_t id = client->id;
  try {
    clients_.emplace(id, std::move(client));
  } catch (const std::bad_alloc&) {
    shares_.give(uid);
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
    uid_t uid = UserShares::peerOf(fd);
    switch (shares_.take(uid)) {
      case UserShares::Take::Taken:
        admit(fd, uid);
        break;
      case UserShares::Take::Full:
        refuseOverShare(fd, uid);
        break;
      case UserShares::Take::NoMemory:
        ::close(fd);
        noteNoMemoryForClient();
        break;
    }
  }
}

void Server::onClientEvent(uint64_t id, uint32_t events) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;  // dropped earlier in this round
  Client& c = *it->second;
  bool keep = true;
  if (events & EPOLLOUT) keep = pump(c);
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
    return pump(c);
  }
  tvx_reader_commit(&c.in, size_t(n));
  if (paused_) noteHeld(c);
  return pump(c);
}

size_t Server::pendingBytes(const Client& c) const {
  return c.out.size() - c.out_off + c.delayed_bytes;
}

size_t Server::allPendingBytes() const {
  size_t sum = 0;
  for (const auto& [id, c] : clients_) sum += pendingBytes(*c);
  return sum;
}

// Sends what waits and answers what the client sent, for as long as its
// replies find room at once: frames already read must not wait for more
// bytes from a peer that is now waiting for their replies.
bool Server::pump(Client& c) {
  if (!flush(c)) return false;
  do {
    if (!processFrames(c) || !flush(c)) return false;
  } while (c.held_back && pendingBytes(c) < kMaxPendingBytes);
  return true;
}

bool Server::processFrames(Client& c, size_t most) {
  c.held_back = false;
  if (paused_) return true;
  bool starved = false;  // stopped for want of bytes, not for want of room
  for (size_t taken = 0; taken < most && !c.closing && pendingBytes(c) < kMaxPendingBytes;
       taken++) {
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
  c.held_back = !starved && !c.closing;
  bool incomplete = starved && tvx_reader_pending(&c.in) > 0;
  if (incomplete && !c.incomplete) c.partial_since_ms = nowMs();
  c.incomplete = incomplete;
  return true;
}

bool Server::handleFrame(Client& c, const uint8_t* body, size_t len) {
  std::array<uint8_t, TVX_MAX_FRAME> frame;
  Handled h =
      handleRequest(store_, c.session, body, len, frame.data(), control_ ? &double_ : nullptr);
  switch (h.verdict) {
    case RequestVerdict::Answered:
      break;
    case RequestVerdict::VersionMismatch:
      note("client %llu: protocol version %u is not %d; connection closed", idOf(c.id),
           h.asked_version, TVX_PROTOCOL_VERSION);
      c.closing = true;
      break;
    case RequestVerdict::Malformed:
    case RequestVerdict::Unexpected:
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

// A reply held back costs its queue entry and its block besides its bytes,
// and many small ones are bounded by what they cost.
size_t Server::heldFor(size_t len) {
  return len + sizeof(DelayedReply) + 16;
}

void Server::queueReply(Client& c, const uint8_t* frame, size_t len) {
  if (options_.latency_ms <= 0 && delayed_.empty()) {
    appendOutput(c, reinterpret_cast<const char*>(frame), len);
    return;
  }
  // Due times never go backwards, even when the latency is lowered, so the
  // queue stays in order and each client's replies keep theirs.
  int64_t due = nowMs() + options_.latency_ms;
  if (!delayed_.empty() && delayed_.back().due_ms > due) due = delayed_.back().due_ms;
  delayed_.push_back({due, c.id, std::string(reinterpret_cast<const char*>(frame), len)});
  c.delayed_bytes += heldFor(len);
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
  if (c.out.capacity() > kKeptOutput)
    std::string().swap(c.out);  // an idle client keeps no large buffer
  else
    c.out.clear();
  c.out_off = 0;
  c.unread_since_ms = 0;
  return true;
}

// The bytes already sent are dropped first, and the buffer grows at most to
// kOutputCapacity, which the bound on waiting replies keeps it within.
void Server::appendOutput(Client& c, const char* bytes, size_t len) {
  size_t pending = c.out.size() - c.out_off;
  if (c.out.size() + len <= c.out.capacity()) {
    c.out.append(bytes, len);
    return;
  }
  if (pending + len <= c.out.capacity()) {
    c.out.erase(0, c.out_off);
    c.out_off = 0;
    c.out.append(bytes, len);
    return;
  }
  size_t want = std::max(pending + len, std::min(2 * c.out.capacity(), kOutputCapacity));
  std::string grown;
  grown.reserve(want);
  grown.append(c.out, c.out_off, pending);
  grown.append(bytes, len);
  c.out.swap(grown);
  c.out_off = 0;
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
      tvx_reader_pending(&c.in) < sizeof c.in.buf &&
      !(paused_ && c.held_batches >= kMostHeldBatches))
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
    c.delayed_bytes -= heldFor(r.bytes.size());
    if (!moveIntoOutput(c, r.bytes)) {
      note("client %llu: out of memory for a reply; connection closed", idOf(c.id));
      drop(c.id);
      continue;
    }
    if (pump(c))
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
    appendOutput(c, bytes.data(), bytes.size());
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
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

void Server::dropOverdueClients(int64_t now) {
  if (clients_on_deadline_ == 0) return;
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

void Server::giveMemoryBack(int64_t now) {
  if (freed_since_trim_ < kTrimAfterBytes || now - last_trim_ms_ < kTrimMs) return;
  last_trim_ms_ = now;
  freed_since_trim_ = 0;
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void Server::drop(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  if (it->second->on_deadline) clients_on_deadline_--;
  shares_.give(it->second->uid);
  freed_since_trim_ += sizeof(Client) + it->second->out.capacity();
  clients_.erase(it);  // closing the fd leaves the epoll set
}

void Server::dropAll(const char* why) {
  size_t n = clients_.size();
  freed_since_trim_ += n * sizeof(Client);
  clients_.clear();
  shares_.clear();
  held_.clear();
  clients_on_deadline_ = 0;
  // Asked for by the operator, so never lost to the rate limit.
  if (!options_.quiet) notes_.report("dropped %zu connections %s", n, why);
}

// Whole frames already waiting count as having come before anything sent
// while paused.
void Server::pause() {
  paused_ = true;
  for (auto& [id, c] : clients_) noteHeld(*c);
}

// Counts the whole frames `c` holds beyond those counted already, as having
// come now, after everything counted before them.
void Server::noteHeld(Client& c) noexcept {
  size_t whole = wholeFrames(c.in);
  if (whole <= c.held_frames) return;
  size_t fresh = whole - c.held_frames;
  if (!held_.empty() && held_.back().client_id == c.id) {
    held_.back().frames += fresh;
  } else {
    try {
      held_.push_back({c.id, fresh});
    } catch (const std::bad_alloc&) {
      return;  // counted with its next batch, or served after all counted ones
    }
    c.held_batches++;
  }
  c.held_frames = whole;
}

// Serves the frames that came while paused in the order they came, across
// connections; a client whose replies leave no room has the rest of its
// frames served after everyone's.
void Server::serveHeld() {
  std::deque<HeldBatch> held;
  held.swap(held_);
  for (const HeldBatch& batch : held) {
    auto it = clients_.find(batch.client_id);
    if (it == clients_.end()) continue;
    Client& c = *it->second;
    if (!flush(c) || !processFrames(c, batch.frames) || !flush(c)) drop(c.id);
  }
  for (auto& [id, c] : clients_) {
    c->held_frames = 0;
    c->held_batches = 0;
  }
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
  serveHeld();
  // Serving one client drops at most that one, which leaves `it` valid.
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& c = *it->second;
    ++it;
    if (pump(c))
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
      return status == TVX_STATUS_OK ? "ok" : refusal(status);
    }
    case ControlCommand::Kind::Get: {
      std::string_view value;
      int32_t status = store_.read(command.name, &value);
      if (status == TVX_STATUS_OK) return "ok " + percentEncode(value);
      return refusal(status);
    }
    case ControlCommand::Kind::DropAll:
      dropAll("on request of the control channel");
      return "ok";
    case ControlCommand::Kind::Pause:
      if (!paused_) pause();
      return "ok";
    case ControlCommand::Kind::Resume:
      if (paused_) resume();
      return "ok";
    case ControlCommand::Kind::Latency:
      options_.latency_ms = command.latency_ms;
      return "ok";
    case ControlCommand::Kind::Fail:
      // A name no client can send would sit in the table for nothing.
      if (int32_t status = checkName(command.name)) return refusal(status);
      return double_.control(command);
    case ControlCommand::Kind::List:
      return nameListPage(store_, command.name);
    case ControlCommand::Kind::Calls:
    case ControlCommand::Kind::ClearCalls:
    case ControlCommand::Kind::Unfail:
      return double_.control(command);
    case ControlCommand::Kind::Bad:
      break;
  }
  return "error " + command.error;
}
