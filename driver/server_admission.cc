// Who gets a slot and who gives one back: the most clients served at once,
// each peer user's share of them, refusals noted at most once a second, and
// the drops that return a client's share.
#include <sys/epoll.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "server.h"
#include "server_client.h"

namespace {

constexpr int kMaxAcceptsPerWake = 64;

// True, and the time taken, when no note of this kind was written for a while:
// a flood of refusals is one note a second, not one per connection.
bool noteDue(int64_t& last_ms, int64_t now) {
  if (now - last_ms < 1000) return false;
  last_ms = now;
  return true;
}

}  // namespace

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
