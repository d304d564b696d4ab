// How many client connections each peer user holds, so that one user's
// connections can never take every slot and lock the others out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <unordered_map>

class UserShares {
 public:
  enum class Take { Taken, Full, NoMemory };

  // Each user may hold up to `per_user` connections (at least 1).
  explicit UserShares(size_t per_user) : per_user_(per_user < 1 ? 1 : per_user) {}

  size_t perUser() const { return per_user_; }
  size_t held(uid_t uid) const;
  // Counts one more connection of `uid`, unless it holds its share already.
  Take take(uid_t uid) noexcept;
  // Gives back one connection taken for `uid`.
  void give(uid_t uid) noexcept;
  void clear() noexcept { held_.clear(); }

  // The user of the process at the other end of a Unix socket, as it was when
  // it connected; (uid_t)-1 when the kernel cannot tell.
  static uid_t peerOf(int fd);

  // The share when none is given: all but a quarter of the slots, so a single
  // user still gets most of them and a quarter, at least one slot, stays for
  // everyone else. A daemon of one slot has none to keep: that one is anyone's.
  static size_t defaultFor(size_t max_clients) {
    if (max_clients <= 1) return 1;
    size_t kept = max_clients / 4 < 1 ? 1 : max_clients / 4;
    return max_clients - kept;
  }

 private:
  size_t per_user_;
  std::unordered_map<uid_t, size_t> held_;  // only users holding some
};
