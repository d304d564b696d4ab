// The hooks that make the server a test double, reached through the control
// channel: held-back replies (latency), pause and resume with the frames
// that came meanwhile served in their order of arrival, and the store and
// fault commands.
#include <deque>
#include <memory>
#include <new>
#include <string>

#include "name_list.h"
#include "server.h"
#include "server_client.h"

namespace {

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

// Made here rather than in run(), so that serving starts with no allocation
// left to fail.
void Server::setControlSocket(int fd) {
  control_ = std::make_unique<ControlChannel>(fd, *this);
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
