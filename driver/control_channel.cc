#include "control_channel.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

namespace {

// Connection ids start at 1, so 0 is free to mark the listener.
constexpr uint64_t kListenToken = 0;
constexpr int kMaxEvents = 16;
constexpr int kMaxAcceptsPerWake = 16;

}  // namespace

// Owns its descriptor: erasing the map entry is what closes the connection, and closing also takes
// it out of the epoll set.
struct ControlChannel::Connection {
  int fd;
  uint64_t id;
  bool closing = false;    // close once the output is flushed
  bool peer_done = false;  // the peer sent its last byte
  // The events now registered with epoll, kept so that watch() can skip needless system calls.
  uint32_t watched = 0;
  int64_t active_ms;  // when it last sent a whole command or took replies
  std::string in;
  std::string out;

  Connection(int fd, uint64_t id, int64_t now) : fd(fd), id(id), active_ms(now) {}
  ~Connection() { ::close(fd); }
};

ControlChannel::ControlChannel(int listen_fd, ControlTarget& target)
    : listen_fd_(listen_fd), target_(target) {}

// `listen_fd_` is not closed here; it stays with the caller.
ControlChannel::~ControlChannel() {
  connections_.clear();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool ControlChannel::setUp() {
  if (!spare_.renew()) return false;
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenToken;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0;
}

void ControlChannel::onReady(int64_t now_ms) {
  // Set first, because admit(), answerLines() and flush() stamp activity with it.
  now_ms_ = now_ms;
  epoll_event events[kMaxEvents];
  int n = epoll_wait(epoll_fd_, events, kMaxEvents, 0);
  for (int i = 0; i < n; i++) {
    if (events[i].data.u64 == kListenToken)
      accept();
    else
      serve(events[i].data.u64, events[i].events);
  }
}

namespace {

void refuse(int fd) {
  // MSG_DONTWAIT matters here: a descriptor taken in place of the spare is a blocking one.
  static const char kBusy[] = "error too many control connections\n";
  (void)!send(fd, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

void ControlChannel::accept() {
  // Bounded so that a rush of clients cannot hold up the caller; epoll is level-triggered and
  // reports the listener again.
  for (int i = 0; i < kMaxAcceptsPerWake; i++) {
    int fd = acceptConnection(listen_fd_, spare_, refuse);
    if (fd == kAcceptAgain) continue;
    if (fd < 0) return;
    if (connections_.size() >= kMaxConnections) {
      refuse(fd);
      continue;
    }
    admit(fd);
  }
}

// Takes over `fd`: serves it from now on, or closes it.
void ControlChannel::admit(int fd) {
  std::unique_ptr<Connection> c;
  try {
    // If this allocation fails, no Connection owns `fd` yet, so it is closed by hand.
    c = std::make_unique<Connection>(fd, next_id_++, now_ms_);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    target_.controlOutOfMemory();
    return;
  }
  uint64_t id = c->id;
  try {
    connections_.emplace(id, std::move(c));
  } catch (const std::bad_alloc&) {
    target_.controlOutOfMemory();  // the connection, wherever it is now, closes its fd
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    connections_.erase(id);
    return;
  }
  connections_.at(id)->watched = EPOLLIN;
}

void ControlChannel::serve(uint64_t id, uint32_t events) {
  // Ids are not reused, unlike descriptors, so an outdated event finds nothing instead of a newer
  // connection.
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (serveNow(*it->second, events))
    watch(*it->second);
  else
    connections_.erase(it);
}

// False when the connection is done with. A command whose reply finds no
// memory may have been applied; its connection is closed all the same.
bool ControlChannel::serveNow(Connection& c, uint32_t events) {
  try {
    bool keep = true;
    if (events & EPOLLOUT) keep = flush(c) && answerAndSend(c);
    if (keep && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && (c.watched & EPOLLIN))
      keep = readMore(c) && answerAndSend(c);
    return keep && !(c.closing && c.out.empty());
  } catch (const std::bad_alloc&) {
    target_.controlOutOfMemory();
    return false;
  }
}

bool ControlChannel::readMore(Connection& c) {
  char buf[4096];
  // One read per wake, so a busy client cannot starve the others; the rest stays readable.
  ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) {
    c.peer_done = true;  // answer what came before the end
    return true;
  }
  c.in.append(buf, size_t(n));
  return true;
}

// Answers whole lines while the replies stay within bounds.
bool ControlChannel::answerLines(Connection& c) {
  size_t start = 0, end;
  // The bound is tested before each reply, so `out` can pass kMaxUnsent by one reply.
  while (!c.closing && c.out.size() < kMaxUnsent &&
         (end = c.in.find('\n', start)) != std::string::npos && end - start <= kMaxLine) {
    c.out += target_.control(parseControlLine(std::string_view(c.in).substr(start, end - start)));
    c.out += '\n';
    start = end + 1;
  }
  // Only whole lines count as activity; a client trickling bytes without a newline still goes
  // idle.
  if (start > 0) c.active_ms = now_ms_;
  // Erased after the loop because the parsed lines are views into `in`.
  c.in.erase(0, start);
  size_t line = c.in.find('\n');
  // Without a newline the whole buffer counts as the line: 16384 bytes may still wait for one,
  // 16385 end the connection.
  if (!c.closing && (line == std::string::npos ? c.in.size() : line) > kMaxLine) {
    c.out += "error line too long; closing\n";
    c.in.clear();
    c.closing = true;
  }
  if (c.peer_done && c.in.find('\n') == std::string::npos) c.closing = true;
  return true;
}

// Answers and sends, again while every reply went out at once: whole lines
// already read wait for no event, since none may come.
bool ControlChannel::answerAndSend(Connection& c) {
  do {
    if (!answerLines(c) || !flush(c)) return false;
  } while (c.out.empty() && !c.closing && c.in.find('\n') != std::string::npos);
  return true;
}

bool ControlChannel::flush(Connection& c) {
  while (!c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, size_t(n));
      c.active_ms = now_ms_;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A full socket is no failure: what is left waits in `out` for EPOLLOUT.
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

void ControlChannel::watch(Connection& c) {
  // Reading stops while 64 KiB of replies are unsent, which bounds the memory a client that does
  // not read can take.
  uint32_t want = c.closing || c.peer_done || c.out.size() >= kMaxUnsent ? 0u : uint32_t(EPOLLIN);
  if (!c.out.empty()) want |= EPOLLOUT;
  if (want == c.watched) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.watched = want;
}

size_t ControlChannel::closeIdle(int64_t now_ms, int limit_ms) {
  static const char kIdle[] = "error idle for too long; closing\n";
  size_t closed = 0;
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = *it->second;
    // At the limit itself it closes: active at 1000 with a limit of 5000, it goes at 6000.
    if (now_ms - c.active_ms < limit_ms) {
      ++it;
      continue;
    }
    // Told why when nothing else waits for it, so the line cannot cut a reply.
    if (c.out.empty()) (void)!send(c.fd, kIdle, sizeof kIdle - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    it = connections_.erase(it);
    closed++;
  }
  return closed;
}
