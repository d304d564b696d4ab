// A connection's bytes: reading its frames, answering them, and its output
// buffer, with the back-pressure that stops reading a client whose replies
// it leaves unread.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <new>

#include "server.h"
#include "server_client.h"

namespace {

// A client's requests are read only while fewer bytes of its replies than the
// largest frame wait in the daemon, so that at most two frames ever wait.
constexpr size_t kMaxPendingBytes = TVX_MAX_FRAME;
constexpr size_t kOutputCapacity = 2 * TVX_MAX_FRAME;
constexpr size_t kKeptOutput = 512;  // a drained buffer larger than this is given back

}  // namespace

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
