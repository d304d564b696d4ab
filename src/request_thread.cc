#include "request_thread.h"

#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "spin_wait.h"

// glibc 2.34 moved pthread_create and pthread_attr_setstacksize into libc
// under a new version, and a build against it would need that glibc on the
// device. Bind the versions every glibc the addon supports has instead. (A
// sanitizer build intercepts these calls and only ever runs here.)
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__x86_64__)
#define TARVEX_OLD_PTHREAD "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define TARVEX_OLD_PTHREAD "GLIBC_2.17"
#elif defined(__arm__)
#define TARVEX_OLD_PTHREAD "GLIBC_2.4"
#endif
#ifdef TARVEX_OLD_PTHREAD
__asm__(".symver pthread_create,pthread_create@" TARVEX_OLD_PTHREAD);
__asm__(".symver pthread_attr_setstacksize,pthread_attr_setstacksize@" TARVEX_OLD_PTHREAD);
#endif
#endif

namespace {

// The deepest a request thread goes is one library call (its frame buffers
// hold one largest frame, about 4.4 KiB, each) plus the 50-byte read buffer,
// glibc's socket and locale calls and the delivery. The client tests crash at
// 16 KiB and pass at 32 KiB; 128 KiB leaves a wide margin for another build
// of the library, and keeps a 32-bit process far from running out of address
// space with thousands of clients (the default would be 8 MiB each).
#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEX_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef TARVEX_ADDRESS_SANITIZER
// Redzones around every stack buffer and the sanitizer's own frames.
constexpr size_t kStackSize = 1024 * 1024;
#else
constexpr size_t kStackSize = 128 * 1024;
#endif

size_t stackSize() {
  const size_t floor = PTHREAD_STACK_MIN;
  return kStackSize < floor ? floor : kStackSize;
}

void* startThread(void* arg) {
  std::unique_ptr<std::shared_ptr<RequestThread>> self(
      static_cast<std::shared_ptr<RequestThread>*>(arg));
  RequestThread::runOn(std::move(*self));
  return nullptr;
}

// Whether a request thread of the process is spinning for its next request.
std::atomic<bool> spinning_for_a_request{false};

}  // namespace

void RequestThread::runOn(std::shared_ptr<RequestThread> self) {
  self->run();
}

std::shared_ptr<RequestThread> RequestThread::launch(Delivery deliver, bool low_latency) {
  auto self = std::make_shared<RequestThread>(std::move(deliver), low_latency);
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_attr_init");
  // Detached: nobody ever waits for a call that may never return.
  error = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (error == 0) error = pthread_attr_setstacksize(&attr, stackSize());
  auto arg = std::make_unique<std::shared_ptr<RequestThread>>(self);
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attr, startThread, arg.get());
  if (error == EINVAL) {
    // glibc puts the static TLS of every loaded object on each thread's
    // stack; a runtime with a large one (Bun) leaves too little of ours, so
    // such a thread gets the default size instead.
    pthread_attr_destroy(&attr);
    error = pthread_attr_init(&attr);
    if (error == 0) error = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (error == 0) error = pthread_create(&thread, &attr, startThread, arg.get());
  }
  pthread_attr_destroy(&attr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  arg.release();  // the thread owns it now
  return self;
}

// The thread is woken after the lock is let go: woken under it, on one CPU
// it would run at once only to find the lock taken, and switch back.
bool RequestThread::submit(Request request) {
  if (timed_) request.submitted = std::chrono::steady_clock::now();
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outstanding_ >= kMostOutstanding || closing_) return false;
    pending_[(first_ + waiting_) % kMostOutstanding] = std::move(request);
    waiting_++;
    outstanding_++;
    ready_.store(true, std::memory_order_release);
    wake = sleeping_;
  }
  if (wake) wake_.notifyOne();
  return true;
}

void RequestThread::close() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    ready_.store(true, std::memory_order_release);
    wake = sleeping_;
  }
  if (wake) wake_.notifyOne();
}

void RequestThread::stopDelivering() {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  deliver_ = nullptr;
}

void RequestThread::hand(Answer&& answer) {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  if (deliver_) deliver_(std::move(answer));
}

CallResult RequestThread::perform(const Request& request) {
  switch (request.kind) {
    case RequestKind::Open:
      return connection_.open(request.path_or_name);
    case RequestKind::Read:
      return connection_.read(request.path_or_name);
    case RequestKind::Write:
      return connection_.write(request.path_or_name, request.value);
    case RequestKind::Closed:
      break;
  }
  return {CallCode::NotConnected, 0, {}};  // no call: Closed is never submitted
}

// A caller that sends its next request soon after an answer (calls in
// flight on a busy loop) then finds the thread awake, which saves waking it.
void RequestThread::spinUntilReady() {
  if (!spinningCanHelp() || handed_at_ == std::chrono::steady_clock::time_point{}) return;
  // The next one is waiting already (calls in flight): no wait to weigh.
  if (ready_.load(std::memory_order_acquire)) return;
  // Waiting for the next request for longer than two calls take (a batch,
  // whose next request comes once the loop has taken all of it) costs more
  // CPU than the calls, to save one wake-up.
  auto most = std::min(most_spin_, std::max(SpinEstimate::kCheaperThanSleep, 2 * round_trip_));
  auto budget = next_request_.budget(std::chrono::steady_clock::now() - handed_at_, most);
  if (budget.count() == 0) return;
  // The loop's thread sends its requests one at a time: one thread spinning
  // for the next of them is enough, and more would only burn CPUs.
  bool none = false;
  if (!spinning_for_a_request.compare_exchange_strong(none, true, std::memory_order_relaxed))
    return;
  // The loop's thread, which sends the next request, needs a CPU as well.
  next_request_.spun(spinUntil(
      budget, [this] { return ready_.load(std::memory_order_acquire); }, usableCpus(), 1));
  spinning_for_a_request.store(false, std::memory_order_relaxed);
}

void RequestThread::timeAnswer(RequestKind kind, std::chrono::steady_clock::time_point began,
                               Answer& answer) {
  auto handed = std::chrono::steady_clock::now();
  answer.waited = handed - began;
  if (kind != RequestKind::Open) round_trip_ += (answer.waited - round_trip_) / 8;
  // How long after an open the first request comes says nothing of how
  // soon requests follow each other.
  handed_at_ = kind == RequestKind::Open ? std::chrono::steady_clock::time_point{} : handed;
}

void RequestThread::run() {
  for (;;) {
    spinUntilReady();
    Request request;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      sleeping_ = true;
      wake_.wait(lock, [this] { return waiting_ > 0 || closing_; });
      sleeping_ = false;
      if (closing_) break;
      request = std::move(pending_[first_]);
      first_ = (first_ + 1) % kMostOutstanding;
      waiting_--;
      ready_.store(waiting_ > 0, std::memory_order_relaxed);
    }
    WorkingThread working;
    // A request that waited behind another began when that one was answered.
    auto began = std::max(request.submitted, handed_at_);
    // One that was already waiting tells nothing of how soon the next comes
    // after an answer.
    if (timed_ && handed_at_ != std::chrono::steady_clock::time_point{} &&
        request.submitted > handed_at_)
      next_request_.took(request.submitted - handed_at_);
    Answer answer{request.kind, {CallCode::OutOfMemory, 0, {}}};
    try {
      answer.result = perform(request);
    } catch (...) {
      // Out of memory for the value: that request failed, the client carries on.
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outstanding_--;
    }
    if (timed_) timeAnswer(request.kind, began, answer);
    try {
      hand(std::move(answer));
    } catch (...) {
    }
  }
  // The only place the client is closed: after its last call has returned.
  connection_.close();
  try {
    hand({RequestKind::Closed, {CallCode::Done, 0, {}}});
  } catch (...) {
  }
}
