#include "answer_poller.h"

#include <node_api.h>
#include <uv.h>

#include <cstring>

#include "library_check.h"

namespace {

// libuv's functions, as the host process has them. Looked up at run time, not
// bound at load time: a runtime without libuv (Deno) still loads the addon,
// and only the helper goes.
struct LoopFunctions {
  int (*prepare_init)(uv_loop_t*, uv_prepare_t*) = nullptr;
  int (*prepare_start)(uv_prepare_t*, uv_prepare_cb) = nullptr;
  int (*prepare_stop)(uv_prepare_t*) = nullptr;
  int (*async_init)(uv_loop_t*, uv_async_t*, uv_async_cb) = nullptr;
  int (*async_send)(uv_async_t*) = nullptr;
  void (*unref)(uv_handle_t*) = nullptr;
  void (*close)(uv_handle_t*, uv_close_cb) = nullptr;

  bool complete() const {
    return prepare_init && prepare_start && prepare_stop && async_init && async_send && unref &&
           close;
  }
};

template <typename F>
void resolve(F& function, const char* name) {
  void* address = library_check::definitionOf(name);
  static_assert(sizeof(function) == sizeof(address), "a function pointer is a data pointer here");
  // A null address stays a null pointer here, which makes complete() false.
  std::memcpy(&function, &address, sizeof(function));
}

// Null when one is missing.
const LoopFunctions* loopFunctions() {
  static const LoopFunctions kFound = [] {
    LoopFunctions f;
    resolve(f.prepare_init, "uv_prepare_init");
    resolve(f.prepare_start, "uv_prepare_start");
    resolve(f.prepare_stop, "uv_prepare_stop");
    resolve(f.async_init, "uv_async_init");
    resolve(f.async_send, "uv_async_send");
    resolve(f.unref, "uv_unref");
    resolve(f.close, "uv_close");
    return f;
  }();
  return kFound.complete() ? &kFound : nullptr;
}

void wakeLoop(void* poller);

struct Poller {
  explicit Poller(const LoopFunctions* functions) : uv(functions) {}

  uv_async_t posted;
  uv_prepare_t before_poll;
  bool spins = false;  // before_poll is running
  int open_handles = 0;
  napi_async_cleanup_hook_handle cleanup = nullptr;
  const LoopFunctions* uv;
  std::shared_ptr<AnswerCounts> counts = std::make_shared<AnswerCounts>();
  std::shared_ptr<AnswerInbox> inbox = std::make_shared<AnswerInbox>(wakeLoop, this);
  std::vector<PostedAnswer> batch;  // the latest answers taken, its memory kept
};

// One per JavaScript thread: each environment runs on a thread of its own.
thread_local Poller* current = nullptr;

// Only before the inbox's queue is closed, so before the handle is: the
// poller is alive.
void wakeLoop(void* data) {
  auto* poller = static_cast<Poller*>(data);
  poller->uv->async_send(&poller->posted);
}

void takeAnswers(uv_async_t* handle) {
  auto* poller = static_cast<Poller*>(handle->data);
  poller->inbox->queue().take(poller->batch);
  if (!poller->batch.empty()) poller->counts->taken();
  AnswerInbox::Receiver* receiver = poller->inbox->receiver();
  if (receiver && !poller->batch.empty()) receiver->take(poller->batch);
  poller->batch.clear();
}

void beforePoll(uv_prepare_t* handle) {
  awaitDueAnswer(*static_cast<Poller*>(handle->data)->counts);
}

void closed(uv_handle_t* handle) {
  auto* poller = static_cast<Poller*>(handle->data);
  if (--poller->open_handles > 0) return;
  if (poller->cleanup) napi_remove_async_cleanup_hook(poller->cleanup);
  delete poller;
}

// The environment ends: no answer is taken from here on, and the handles
// are closed on the loop's thread, which Node runs until they are.
void endWith(Poller* poller) {
  if (current == poller) current = nullptr;
  // Closed first: a request thread waiting for room goes on, and lets go of
  // its delivery, which the receiver's end waits for.
  poller->inbox->queue().close();
  if (AnswerInbox::Receiver* receiver = poller->inbox->receiver()) receiver->ending();
  poller->inbox->receiveWith(nullptr);
  poller->open_handles = poller->spins ? 2 : 1;
  if (poller->spins) {
    poller->uv->prepare_stop(&poller->before_poll);
    poller->uv->close(reinterpret_cast<uv_handle_t*>(&poller->before_poll), closed);
  }
  poller->uv->close(reinterpret_cast<uv_handle_t*>(&poller->posted), closed);
}

void endWithEnvironment(napi_async_cleanup_hook_handle handle, void* data) {
  static_cast<Poller*>(data)->cleanup = handle;
  endWith(static_cast<Poller*>(data));
}

void endWithEnvironmentNow(void* data) {
  endWith(static_cast<Poller*>(data));
}

// The loop's helper, or null where this loop cannot have one.
Poller* startPoller(napi_env env) {
  const LoopFunctions* uv = loopFunctions();
  uv_loop_t* loop = nullptr;
  if (!uv || napi_get_uv_event_loop(env, &loop) != napi_ok || !loop) return nullptr;
  auto* poller = new Poller(uv);
  if (uv->async_init(loop, &poller->posted, takeAnswers) != 0) {
    delete poller;
    return nullptr;
  }
  poller->posted.data = poller;
  // Calls in flight keep the process alive through their own timers.
  uv->unref(reinterpret_cast<uv_handle_t*>(&poller->posted));
  if (spinningCanHelp() && uv->prepare_init(loop, &poller->before_poll) == 0) {
    poller->before_poll.data = poller;
    poller->spins = true;
    uv->prepare_start(&poller->before_poll, beforePoll);
    uv->unref(reinterpret_cast<uv_handle_t*>(&poller->before_poll));
  }
  napi_async_cleanup_hook_handle ignored;
  if (napi_add_async_cleanup_hook(env, endWithEnvironment, poller, &ignored) != napi_ok)
    napi_add_env_cleanup_hook(env, endWithEnvironmentNow, poller);
  return poller;
}

}  // namespace

LoopHelper loopHelperFor(void* env, bool helper) {
  if (!helper) return {std::make_shared<AnswerCounts>(), nullptr};
  if (!current) current = startPoller(static_cast<napi_env>(env));
  if (!current) return {std::make_shared<AnswerCounts>(), nullptr};
  return {current->counts, current->inbox};
}
