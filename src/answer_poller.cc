#include "answer_poller.h"

#include <node_api.h>
#include <uv.h>

#include <chrono>
#include <thread>

#include "spin_wait.h"

namespace {

constexpr auto WAIT_FOR_ANSWER = std::chrono::microseconds(50);
// Past this since the latest request, the driver is slow: sleep as usual.
constexpr auto ANSWER_DUE_WITHIN = std::chrono::microseconds(250);

struct Poller {
  uv_prepare_t handle;
  std::shared_ptr<AnswerCounts> counts = std::make_shared<AnswerCounts>();
};

// One per JavaScript thread: each environment runs on a thread of its own.
thread_local Poller* current = nullptr;

void beforePoll(uv_prepare_t* handle) {
  auto* poller = static_cast<Poller*>(handle->data);
  AnswerCounts& counts = *poller->counts;
  if (counts.outstanding.load(std::memory_order_relaxed) == 0) return;
  using Clock = std::chrono::steady_clock;
  Clock::time_point sent{Clock::duration(counts.lastSent.load(std::memory_order_relaxed))};
  if (Clock::now() - sent > ANSWER_DUE_WITHIN) return;
  spinUntil(WAIT_FOR_ANSWER, [&] { return counts.posted.load(std::memory_order_acquire) != 0; });
}

void closed(uv_handle_t* handle) {
  delete static_cast<Poller*>(handle->data);
}

void endWithEnvironment(void* data) {
  auto* poller = static_cast<Poller*>(data);
  if (current == poller) current = nullptr;
  uv_prepare_stop(&poller->handle);
  uv_close(reinterpret_cast<uv_handle_t*>(&poller->handle), closed);
}

}  // namespace

std::shared_ptr<AnswerCounts> answerCountsFor(uv_loop_s* loop, void* env) {
  if (current) return current->counts;
  auto* poller = new Poller();
  if (std::thread::hardware_concurrency() > 1 && uv_prepare_init(loop, &poller->handle) == 0) {
    poller->handle.data = poller;
    uv_prepare_start(&poller->handle, beforePoll);
    uv_unref(reinterpret_cast<uv_handle_t*>(&poller->handle));
    napi_add_env_cleanup_hook(static_cast<napi_env>(env), endWithEnvironment, poller);
    current = poller;
    return poller->counts;
  }
  auto counts = poller->counts;
  delete poller;
  return counts;
}
