#include "path_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A holder may unlink the file between our open and our flock; then the lock
// we got is on a file nobody else will look at, and we try again.
constexpr int kAttempts = 5;

bool sameFile(int fd, const std::string& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Errors that say the path belongs to someone else rather than that the
// system failed.
bool meansTaken(int err) {
  return err == EACCES || err == EPERM || err == ELOOP || err == EISDIR || err == ETXTBSY;
}

}  // namespace

PathLock::~PathLock() {
  release();
}

PathLock::Result PathLock::acquire(const std::string& path, std::string& error) {
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    int fd =
        open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
      int err = errno;
      error = "cannot open the lock file " + path + ": " + std::strerror(err);
      return meansTaken(err) ? Result::Taken : Result::Failed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      error = path + " is not a plain lock file; leaving it alone";
      return Result::Taken;
    }
    int rc;
    do rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return Result::Held;
      error = "cannot lock " + path + ": " + std::strerror(err);
      return meansTaken(err) ? Result::Taken : Result::Failed;
    }
    if (sameFile(fd, path)) {
      fd_ = fd;
      path_ = path;
      return Result::Ok;
    }
    ::close(fd);
  }
  error = "the lock file " + path + " keeps being replaced";
  return Result::Taken;
}

void PathLock::release() {
  if (fd_ < 0) return;
  if (sameFile(fd_, path_)) unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}
