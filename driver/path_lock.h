// An exclusive lock on a socket path, held for the daemon's life through a
// lock file beside the socket, so that daemons started together on one path
// settle who owns it before any of them looks at the socket file.
#pragma once

#include <sys/types.h>

#include <string>

class PathLock {
 public:
  // Held: another live process holds the lock. Taken: the file is not one
  // this process may use as its lock.
  enum class Result { Ok, Held, Taken, Failed };

  PathLock() = default;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();

  // Takes the lock file `path`: created 0600 if missing, never through a
  // symlink.
  Result acquire(const std::string& path, std::string& error);
  // Removes the lock file while still holding it, then lets go.
  void release();

 private:
  int fd_ = -1;
  std::string path_;
};
