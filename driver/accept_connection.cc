#include "accept_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

SpareDescriptor::~SpareDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool SpareDescriptor::renew() {
  if (fd_ < 0) fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

int SpareDescriptor::takeInstead(int listen_fd) {
  if (fd_ < 0) return -1;
  ::close(fd_);
  fd_ = -1;
  return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int acceptConnection(int listen_fd, SpareDescriptor& spare,
                     const std::function<void(int)>& refuse) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == EINTR || errno == ECONNABORTED) return kAcceptAgain;
  if (errno != EMFILE && errno != ENFILE) return kAcceptDone;  // EAGAIN, or met again next wake
  // A full table fails accept before it looks at the queue, so the queue may
  // be empty: the reserve is taken back then too, or the next full table
  // would find none.
  int victim = spare.takeInstead(listen_fd);
  if (victim < 0) {
    spare.renew();
    return kAcceptDone;
  }
  refuse(victim);
  spare.renew();
  return kAcceptAgain;
}
