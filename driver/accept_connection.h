// Taking connections off a listening socket's queue when the process may be
// out of descriptors: a listener left readable would wake its loop for ever.
#pragma once

#include <functional>

// One descriptor held in reserve (on /dev/null). Out of descriptors, it is
// given up for a moment to take the oldest waiting connection and close it.
class SpareDescriptor {
 public:
  SpareDescriptor() = default;
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Opens the reserve if it is not held; false when it cannot be.
  bool renew();
  // Accepts one connection in place of the reserve (-1 when there is none).
  int takeInstead(int listen_fd);

 private:
  int fd_ = -1;
};

// acceptConnection's answers besides a descriptor.
constexpr int kAcceptAgain = -2;  // call again now
constexpr int kAcceptDone = -1;   // nothing more until the listener is readable again

// Accepts the next connection (non-blocking, close-on-exec). Out of
// descriptors, the oldest waiting one is taken with `spare`, handed to
// `refuse` (which closes it), and kAcceptAgain is returned.
int acceptConnection(int listen_fd, SpareDescriptor& spare, const std::function<void(int)>& refuse);
