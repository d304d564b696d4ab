/*
 * Counts connections per user in a map whose entries exist only while the count is above zero, so
 * each successful take() needs one give().
 */
#include "user_shares.h"

#include <sys/socket.h>

#include <new>

size_t UserShares::held(uid_t uid) const {
  auto it = held_.find(uid);
  return it == held_.end() ? 0 : it->second;
}

UserShares::Take UserShares::take(uid_t uid) noexcept {
  auto it = held_.find(uid);
  if (it != held_.end()) {
    if (it->second >= per_user_) return Take::Full;
    it->second++;
    return Take::Taken;
  }
  // emplace() leaves the map unchanged when it throws, so after NoMemory there is nothing to give
  // back.
  try {
    held_.emplace(uid, 1);
  } catch (const std::bad_alloc&) {
    return Take::NoMemory;
  }
  return Take::Taken;
}

void UserShares::give(uid_t uid) noexcept {
  auto it = held_.find(uid);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

uid_t UserShares::peerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return uid_t(-1);
  return cred.uid;
}
