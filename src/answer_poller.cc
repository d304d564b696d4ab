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
  void (*unref)(uv_handle_t*) = nullptr;
  void (*close)(uv_handle_t*, uv_close_cb) = nullptr;

  bool complete() const { return prepare_init && prepare_start && prepare_stop && unref && close; }
};

template <typename F>
void resolve(F& function, const char* name) {
  void* address = library_check::definitionOf(name);
  static_assert(sizeof(function) == sizeof(address), "a function pointer is a data pointer here");
  std::memcpy(&function, &address, sizeof(function));
}

// Null when one is missing.
const LoopFunctions* loopFunctions() {
  static const LoopFunctions kFound = [] {
    LoopFunctions f;
    resolve(f.prepare_init, "uv_prepare_init");
    resolve(f.prepare_start, "uv_prepare_start");
    resolve(f.prepare_stop, "uv_prepare_stop");
    resolve(f.unref, "uv_unref");
    resolve(f.close, "uv_close");
    return f;
  }();
  return kFound.complete() ? &kFound : nullptr;
}

struct Poller {
  uv_prepare_t handle;
  const LoopFunctions* uv = nullptr;
  std::shared_ptr<AnswerCounts> counts = std::make_shared<AnswerCounts>();
};

// One per JavaScript thread: each environment runs on a thread of its own.
thread_local Poller* current = nullptr;

void beforePoll(uv_prepare_t* handle) {
  awaitDueAnswer(*static_cast<Poller*>(handle->data)->counts);
}

void closed(uv_handle_t* handle) {
  delete static_cast<Poller*>(handle->data);
}

void endWithEnvironment(void* data) {
  auto* poller = static_cast<Poller*>(data);
  if (current == poller) current = nullptr;
  poller->uv->prepare_stop(&poller->handle);
  poller->uv->close(reinterpret_cast<uv_handle_t*>(&poller->handle), closed);
}

}  // namespace

std::shared_ptr<AnswerCounts> answerCountsFor(void* env, bool helper) {
  if (!helper) return std::make_shared<AnswerCounts>();
  if (current) return current->counts;
  auto* poller = new Poller();
  auto node_env = static_cast<napi_env>(env);
  uv_loop_t* loop = nullptr;
  poller->uv = loopFunctions();
  if (spinningCanHelp() && poller->uv && napi_get_uv_event_loop(node_env, &loop) == napi_ok &&
      loop && poller->uv->prepare_init(loop, &poller->handle) == 0) {
    poller->handle.data = poller;
    poller->uv->prepare_start(&poller->handle, beforePoll);
    poller->uv->unref(reinterpret_cast<uv_handle_t*>(&poller->handle));
    napi_add_env_cleanup_hook(node_env, endWithEnvironment, poller);
    current = poller;
    return poller->counts;
  }
  auto counts = poller->counts;
  delete poller;
  return counts;
}
