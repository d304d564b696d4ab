#include "listen_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr int kBacklog = 1024;

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos)
    return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// True when something accepts connections on the socket file at `addr`.
bool someoneListens(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: assume the worst
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  bool live = rc == 0 || errno == EAGAIN;  // EAGAIN: alive with a full backlog
  ::close(fd);
  return live;
}

std::string withErrno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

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

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket; leaving it alone";
      return Result::PathInUse;
    }
    if (someoneListens(addr)) {
      error = "another daemon is already listening on " + path;
      return Result::PathInUse;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = withErrno("cannot remove stale socket " + path);
      return Result::Failed;
    }
  } else if (errno != ENOENT) {
    error = withErrno(path);
    return Result::Failed;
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
    return bind_errno == EADDRINUSE ? Result::PathInUse : Result::Failed;
  }
  path_ = path;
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

void ListenSocket::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_)
    unlink(path_.c_str());
}
