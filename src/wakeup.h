// A condition variable on pthreads. libstdc++'s condition_variable::wait
// binds to a symbol of GCC 12's runtime, and the addon must load on any
// device where Node.js does.
#pragma once

#include <pthread.h>

#include <mutex>

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() { pthread_cond_destroy(&cond_); }

  // With `lock` held, sleeps until `done()` is true.
  template <typename Done>
  void wait(std::unique_lock<std::mutex>& lock, Done&& done) {
    while (!done()) pthread_cond_wait(&cond_, lock.mutex()->native_handle());
  }
  void notifyOne() { pthread_cond_signal(&cond_); }
  void notifyAll() { pthread_cond_broadcast(&cond_); }

 private:
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
};
