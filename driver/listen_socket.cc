#include "listen_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr int kBacklog = 1024;
constexpr const char* kLockSuffix = ".lock";

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos)
    return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

enum class Probe { Stale, Live, Unknown };

// Only a refused connection proves that nobody listens: a daemon we may not
// reach (EACCES at mode 0600 of another user) is as live as one that answers.
Probe probe(const sockaddr_un& addr, int& err) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return Probe::Unknown;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (rc == 0 || err == EAGAIN) return Probe::Live;  // EAGAIN: alive with a full backlog
  return err == ECONNREFUSED ? Probe::Stale : Probe::Unknown;
}

std::string withErrno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

// What is at the path must be nothing, or a socket file nobody listens on,
// which is removed.
ListenSocket::Result ListenSocket::clearStaleSocket(const std::string& path,
                                                    const sockaddr_un& addr, std::string& error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Result::Ok;
    error = withErrno(path);
    return Result::Failed;
  }
  if (!S_ISSOCK(st.st_mode)) {
    error = path + " exists and is not a socket; leaving it alone";
    return Result::PathInUse;
  }
  int err = 0;
  switch (probe(addr, err)) {
    case Probe::Live:
      error = "another daemon is already listening on " + path;
      return Result::PathInUse;
    case Probe::Unknown:
      errno = err;
      error = withErrno("cannot tell whether a daemon listens on " + path) + "; leaving it alone";
      return Result::PathInUse;
    case Probe::Stale:
      break;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    bool theirs = errno == EPERM || errno == EACCES;  // e.g. another user's, in sticky /tmp
    error = withErrno("cannot remove the stale socket " + path);
    return theirs ? Result::PathInUse : Result::Failed;
  }
  return Result::Ok;
}

ListenSocket::~ListenSocket() {
  close();
}

ListenSocket::Result ListenSocket::open(const std::string& path, mode_t mode, std::string& error) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) {
    error = "socket path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) +
            " bytes: " + path;
    return Result::Failed;
  }

  switch (lock_.acquire(path + kLockSuffix, error)) {
    case PathLock::Result::Ok:
      break;
    case PathLock::Result::Held:
      error = "another daemon is already listening on " + path + ", or starting to (it holds " +
              path + kLockSuffix + ")";
      return Result::PathInUse;
    case PathLock::Result::Taken:
      return Result::PathInUse;
    case PathLock::Result::Failed:
      return Result::Failed;
  }
  Result cleared = clearStaleSocket(path, addr, error);
  if (cleared != Result::Ok) {
    lock_.release();
    return cleared;
  }

  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = withErrno("socket");
    return Result::Failed;
  }
  // The file is born with its final mode, so there is no moment in which it is
  // more open than asked; bind fails rather than follow anything at the path.
  mode_t old_mask = umask(~mode & 0777);
  int rc = bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  umask(old_mask);
  if (rc != 0) {
    errno = bind_errno;
    error = withErrno("cannot bind " + path);
    ::close(fd_);
    fd_ = -1;
    lock_.release();
    return bind_errno == EADDRINUSE ? Result::PathInUse : Result::Failed;
  }
  path_ = path;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  if (chmod(path.c_str(), mode) != 0 || listen(fd_, kBacklog) != 0) {
    error = withErrno("cannot listen on " + path);
    close();
    return Result::Failed;
  }
  return Result::Ok;
}

void ListenSocket::adopt(int fd, const std::string& path) {
  close();
  fd_ = fd;
  path_ = path;
  adopted_ = true;
}

void ListenSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    struct stat st;
    if (!adopted_ && lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
        st.st_ino == ino_)
      unlink(path_.c_str());
    adopted_ = false;
  }
  lock_.release();  // last, so the next daemon finds the path clear
}
