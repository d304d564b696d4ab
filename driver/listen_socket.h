// The daemon's socket file: claimed only when nothing else owns the path, and
// removed only while it is still the one the daemon made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

class ListenSocket {
 public:
  enum class Result { Ok, PathInUse, Failed };

  ListenSocket() = default;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket();

  // Binds and listens on `path` with permission `mode`. A stale socket file is
  // replaced; a live daemon, a symlink or anything that is not a socket makes
  // it refuse with PathInUse. `error` says why on failure.
  Result open(const std::string& path, mode_t mode, std::string& error);
  // Closes the socket and unlinks the file if it is still the one bound here.
  void close();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};
