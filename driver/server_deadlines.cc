// What each client's deadline waits for (a greeting, the rest of a frame,
// its replies to be read), and the clients dropped when it passes.
#include "server.h"
#include "server_client.h"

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
