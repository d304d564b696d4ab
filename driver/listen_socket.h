// The daemon's socket file: claimed only when nothing else owns the path, and
// removed only while it is still the one the daemon made; or a socket handed
// over by a service manager, whose file is the manager's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "path_lock.h"

struct sockaddr_un;

class ListenSocket {
 public:
  enum class Result { Ok, PathInUse, Failed };

  ListenSocket() = default;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket();

  // Binds and listens on `path` with permission `mode`, holding PATH.lock
  // meanwhile. A stale socket file (one that refuses connections) is replaced;
  // another daemon's lock, a socket it cannot probe or remove, a symlink or
  // anything that is not a socket makes it refuse with PathInUse. `error` says
  // why on failure.
  Result open(const std::string& path, mode_t mode, std::string& error);
  // Serves on `fd`, already listening at `path`, bound by someone else, who
  // keeps the path: no lock is taken, and close() leaves the file alone.
  void adopt(int fd, const std::string& path);
  // Closes the socket, unlinks the file if it is still the one bound here, and
  // gives up the lock.
  void close();

  int fd() const { return fd_; }

 private:
  Result clearStaleSocket(const std::string& path, const sockaddr_un& addr, std::string& error);

  PathLock lock_;
  int fd_ = -1;
  bool adopted_ = false;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};
