#include "request_thread.h"

#include <chrono>
#include <thread>

#include "spin_wait.h"

namespace {

// How long the thread looks for the next request before it sleeps. A caller
// that goes on at once (the usual case: a loop of awaits) then finds it awake,
// which saves a wake-up of the thread on every call.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(100);
// On one core a spinning thread only keeps the caller from running.
const bool kSpinningHelps = std::thread::hardware_concurrency() > 1;

}  // namespace

std::shared_ptr<RequestThread> RequestThread::launch(Delivery deliver) {
  auto self = std::make_shared<RequestThread>(std::move(deliver));
  // Detached: nobody ever waits for a call that may never return.
  std::thread([self] { self->run(); }).detach();
  return self;
}

bool RequestThread::submit(Request request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outstanding_ || closing_) return false;
  pending_ = std::move(request);
  outstanding_ = true;
  ready_.store(true, std::memory_order_release);
  if (sleeping_) wake_.notifyOne();
  return true;
}

void RequestThread::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ = true;
  ready_.store(true, std::memory_order_release);
  if (sleeping_) wake_.notifyOne();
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
      return connection_.open(request.first);
    case RequestKind::Read:
      return connection_.read(request.first);
    case RequestKind::Write:
      return connection_.write(request.first, request.second);
    case RequestKind::Closed:
      break;
  }
  return {CallCode::NotConnected, 0, {}};  // no call: Closed is never submitted
}

void RequestThread::spinUntilReady() {
  if (!kSpinningHelps) return;
  spinUntil(kSpinBeforeSleep, [this] { return ready_.load(std::memory_order_acquire); });
}

void RequestThread::run() {
  for (;;) {
    spinUntilReady();
    Request request;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      sleeping_ = true;
      wake_.wait(lock, [this] { return pending_.has_value() || closing_; });
      sleeping_ = false;
      if (closing_) break;
      request = std::move(*pending_);
      pending_.reset();
      ready_.store(false, std::memory_order_relaxed);
    }
    Answer answer{request.kind, {CallCode::OutOfMemory, 0, {}}};
    try {
      answer.result = perform(request);
    } catch (...) {
      // Out of memory for the value: that request failed, the client carries on.
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outstanding_ = false;
    }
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
