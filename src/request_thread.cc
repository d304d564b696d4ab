#include "request_thread.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "driver_connection.h"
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

void RequestThread::hand(Outcome&& outcome) {
  std::lock_guard<std::mutex> lock(deliveryMutex);
  if (deliver) deliver(std::move(outcome));
}

Outcome RequestThread::perform(const Request& request) {
  switch (request.kind) {
    case RequestKind::Open:
      if (!client) client = dv_ipc_ns_open_path(request.first.c_str());
      return {RequestKind::Open, client ? DV_IPC_NS_OK : OPEN_FAILED, {}};
    case RequestKind::Read: {
      if (!client) return {RequestKind::Read, DV_IPC_NS_ERR_INVALID_ARGUMENT, {}};
      char buffer[TarvexInterface::C_STRING_SIZE] = {};
      int32_t status = dv_ipc_ns_read_var(client, buffer, sizeof buffer, request.first.c_str());
      if (status != DV_IPC_NS_OK) return {RequestKind::Read, status, {}};
      // A buffer without its NUL holds no whole value; never read past it.
      const void* end = std::memchr(buffer, '\0', sizeof buffer);
      if (!end) return {RequestKind::Read, DV_IPC_NS_ERR_BUFFER_TOO_SMALL, {}};
      size_t length = static_cast<size_t>(static_cast<const char*>(end) - buffer);
      return {RequestKind::Read, DV_IPC_NS_OK, std::string(buffer, length)};
    }
    case RequestKind::Write: {
      if (!client) return {RequestKind::Write, DV_IPC_NS_ERR_INVALID_ARGUMENT, {}};
      int32_t status = dv_ipc_ns_write_var(client, request.first.c_str(), request.second.c_str());
      return {RequestKind::Write, status, {}};
    }
    case RequestKind::Closed:
      break;
  }
  return {request.kind, DV_IPC_NS_ERR_INVALID_ARGUMENT, {}};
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
    Outcome outcome{request.kind, DV_IPC_NS_ERR_INVALID_ARGUMENT, {}};
    try {
      outcome = perform(request);
    } catch (...) {
      // Out of memory for the value: that request failed, the client carries on.
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      outstanding = false;
    }
    try {
      hand(std::move(outcome));
    } catch (...) {
    }
  }
  // The only place the client is closed: after its last call has returned.
  if (client) dv_ipc_ns_close(client);
  client = nullptr;
  try {
    hand({RequestKind::Closed, DV_IPC_NS_OK, {}});
  } catch (...) {
  }
}
