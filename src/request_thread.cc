#include "request_thread.h"

#include <chrono>
#include <thread>

#include "spin_wait.h"

namespace {

// How long the thread looks for the next request before it sleeps. A caller
// that goes on at once (the usual case: a loop of awaits) then finds it awake,
// which saves a wake-up of the thread on every call.
constexpr auto SPIN_BEFORE_SLEEP = std::chrono::microseconds(100);
// On one core a spinning thread only keeps the caller from running.
const bool SPINNING_HELPS = std::thread::hardware_concurrency() > 1;

}  // namespace

std::shared_ptr<RequestThread> RequestThread::launch(Delivery deliver) {
  auto self = std::make_shared<RequestThread>(std::move(deliver));
  // Detached: nobody ever waits for a call that may never return.
  std::thread([self] { self->run(); }).detach();
  return self;
}

bool RequestThread::submit(Request request) {
  std::lock_guard<std::mutex> lock(mutex);
  if (outstanding || closing) return false;
  pending = std::move(request);
  outstanding = true;
  ready.store(true, std::memory_order_release);
  if (sleeping) wake.notifyOne();
  return true;
}

void RequestThread::close() {
  std::lock_guard<std::mutex> lock(mutex);
  closing = true;
  ready.store(true, std::memory_order_release);
  if (sleeping) wake.notifyOne();
}

void RequestThread::stopDelivering() {
  std::lock_guard<std::mutex> lock(deliveryMutex);
  deliver = nullptr;
}

void RequestThread::hand(Answer&& answer) {
  std::lock_guard<std::mutex> lock(deliveryMutex);
  if (deliver) deliver(std::move(answer));
}

CallResult RequestThread::perform(const Request& request) {
  switch (request.kind) {
    case RequestKind::Open:
      return connection.open(request.first);
    case RequestKind::Read:
      return connection.read(request.first);
    case RequestKind::Write:
      return connection.write(request.first, request.second);
    case RequestKind::Closed:
      break;
  }
  return {CallCode::NotConnected, 0, {}};  // no call: Closed is never submitted
}

void RequestThread::spinUntilReady() {
  if (!SPINNING_HELPS) return;
  spinUntil(SPIN_BEFORE_SLEEP, [this] { return ready.load(std::memory_order_acquire); });
}

void RequestThread::run() {
  for (;;) {
    spinUntilReady();
    Request request;
    {
      std::unique_lock<std::mutex> lock(mutex);
      sleeping = true;
      wake.wait(lock, [this] { return pending.has_value() || closing; });
      sleeping = false;
      if (closing) break;
      request = std::move(*pending);
      pending.reset();
      ready.store(false, std::memory_order_relaxed);
    }
    Answer answer{request.kind, {CallCode::OutOfMemory, 0, {}}};
    try {
      answer.result = perform(request);
    } catch (...) {
      // Out of memory for the value: that request failed, the client carries on.
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      outstanding = false;
    }
    try {
      hand(std::move(answer));
    } catch (...) {
    }
  }
  // The only place the client is closed: after its last call has returned.
  connection.close();
  try {
    hand({RequestKind::Closed, {CallCode::Done, 0, {}}});
  } catch (...) {
  }
}
