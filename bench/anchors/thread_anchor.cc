// Anchors (b) and (d): one thread per library connection, each with its own
// queue; answers go to one list and wake the event loop through a uv_async_t.
// (d) spins on both sides for up to 300 µs: the JavaScript thread in a
// uv_prepare_t before the loop would sleep, each request thread for its next
// request after an answer.
#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "anchor_connection.h"
#include "anchors.h"

namespace {

constexpr auto kSpin = std::chrono::microseconds(300);

template <typename Ready>
bool spinFor(Ready&& ready) {
  auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 16; i++) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    if (std::chrono::steady_clock::now() > until) return false;
  }
}

struct Worker;

struct Job {
  std::string name;
  napi_deferred deferred;
  Worker* worker;
  AnchorRead result;
};

struct Worker {
  std::unique_ptr<AnchorConnection> connection;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job*> queue;
  std::atomic<int> queued{0};
  bool sleeping = false;
  bool stopping = false;
  int in_flight = 0;  // JavaScript thread only
  std::thread thread;
};

struct Shared {
  uv_async_t async;
  uv_prepare_t prepare;
  std::mutex done_mutex;
  std::vector<Job*> done;
  std::atomic<int> done_count{0};
  long outstanding = 0;  // JavaScript thread only
  bool spin = false;
  napi_env env = nullptr;
  napi_async_context context = nullptr;
  napi_ref resource = nullptr;
  std::vector<std::unique_ptr<Worker>> workers;
};

void serve(Shared* shared, Worker* w) {
  bool answered = false;
  for (;;) {
    if (shared->spin && answered)
      spinFor([w] { return w->queued.load(std::memory_order_acquire) > 0; });
    Job* job;
    {
      std::unique_lock<std::mutex> lock(w->mutex);
      w->sleeping = true;
      while (w->queue.empty() && !w->stopping) w->wake.wait(lock);
      w->sleeping = false;
      if (w->stopping) return;
      job = w->queue.front();
      w->queue.pop_front();
      w->queued.fetch_sub(1, std::memory_order_relaxed);
    }
    job->result = w->connection->read(job->name);
    {
      std::lock_guard<std::mutex> lock(shared->done_mutex);
      shared->done.push_back(job);
    }
    shared->done_count.fetch_add(1, std::memory_order_release);
    uv_async_send(&shared->async);
    answered = true;
  }
}

void deliver(uv_async_t* handle) {
  auto* shared = static_cast<Shared*>(handle->data);
  std::vector<Job*> done;
  {
    std::lock_guard<std::mutex> lock(shared->done_mutex);
    done.swap(shared->done);
  }
  if (done.empty()) return;
  shared->done_count.fetch_sub(static_cast<int>(done.size()), std::memory_order_relaxed);
  napi_env env = shared->env;
  Napi::HandleScope scope(env);
  napi_value resource;
  napi_get_reference_value(env, shared->resource, &resource);
  // Resolving inside a callback scope runs the promises' reactions when it
  // closes, as any callback from Node would.
  napi_callback_scope callback_scope;
  napi_open_callback_scope(env, resource, shared->context, &callback_scope);
  for (Job* job : done) {
    if (job->result.status == 0) {
      napi_resolve_deferred(env, job->deferred, Napi::String::New(env, job->result.value));
    } else {
      napi_reject_deferred(env, job->deferred, Napi::Error::New(env, "read failed").Value());
    }
    job->worker->in_flight--;
    delete job;
  }
  shared->outstanding -= static_cast<long>(done.size());
  if (shared->outstanding == 0) uv_unref(reinterpret_cast<uv_handle_t*>(&shared->async));
  napi_close_callback_scope(env, callback_scope);
}

void beforePoll(uv_prepare_t* handle) {
  auto* shared = static_cast<Shared*>(handle->data);
  if (shared->outstanding == 0 || shared->done_count.load(std::memory_order_acquire) > 0) return;
  spinFor([shared] { return shared->done_count.load(std::memory_order_acquire) > 0; });
}

class ThreadAnchor : public Napi::ObjectWrap<ThreadAnchor> {
 public:
  static Napi::Function define(Napi::Env env) {
    return DefineClass(env, "ThreadAnchor",
                       {InstanceMethod("read", &ThreadAnchor::read),
                        InstanceMethod("close", &ThreadAnchor::close)});
  }
  explicit ThreadAnchor(const Napi::CallbackInfo& info) : Napi::ObjectWrap<ThreadAnchor>(info) {
    Napi::Env env = info.Env();
    std::string path = info[0].As<Napi::String>().Utf8Value();
    int count = info[1].As<Napi::Number>().Int32Value();
    shared_ = new Shared();
    shared_->spin = info[2].ToBoolean();
    shared_->env = env;
    Napi::Object resource = Napi::Object::New(env);
    napi_create_reference(env, resource, 1, &shared_->resource);
    napi_async_init(env, resource, Napi::String::New(env, "anchor"), &shared_->context);
    uv_loop_t* loop = nullptr;
    napi_get_uv_event_loop(env, &loop);
    uv_async_init(loop, &shared_->async, deliver);
    shared_->async.data = shared_;
    uv_unref(reinterpret_cast<uv_handle_t*>(&shared_->async));
    if (shared_->spin) {
      uv_prepare_init(loop, &shared_->prepare);
      shared_->prepare.data = shared_;
      uv_prepare_start(&shared_->prepare, beforePoll);
      uv_unref(reinterpret_cast<uv_handle_t*>(&shared_->prepare));
    }
    for (int i = 0; i < count; i++) {
      auto w = std::make_unique<Worker>();
      w->connection = std::make_unique<AnchorConnection>(path);
      if (!w->connection->opened()) throw Napi::Error::New(env, "open failed");
      shared_->workers.push_back(std::move(w));
    }
    for (auto& w : shared_->workers) w->thread = std::thread(serve, shared_, w.get());
  }

 private:
  Napi::Value read(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    auto* job = new Job{info[0].As<Napi::String>().Utf8Value(), nullptr, nullptr, {}};
    napi_value promise;
    napi_create_promise(env, &job->deferred, &promise);
    // The least busy connection, the first of them on a tie.
    Worker* w = shared_->workers[0].get();
    for (auto& other : shared_->workers)
      if (other->in_flight < w->in_flight) w = other.get();
    w->in_flight++;
    job->worker = w;
    if (shared_->outstanding++ == 0) uv_ref(reinterpret_cast<uv_handle_t*>(&shared_->async));
    bool wake;
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      w->queue.push_back(job);
      w->queued.fetch_add(1, std::memory_order_release);
      wake = w->sleeping;
    }
    if (wake) w->wake.notify_one();
    return Napi::Value(env, promise);
  }

  void close(const Napi::CallbackInfo&) {
    if (!shared_) return;
    for (auto& w : shared_->workers) {
      {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->stopping = true;
      }
      w->wake.notify_one();
    }
    for (auto& w : shared_->workers) w->thread.join();
    if (shared_->spin) uv_prepare_stop(&shared_->prepare);
    // The handles' memory goes with the process: the bench exits after close.
    uv_close(reinterpret_cast<uv_handle_t*>(&shared_->async), nullptr);
    if (shared_->spin) uv_close(reinterpret_cast<uv_handle_t*>(&shared_->prepare), nullptr);
    shared_ = nullptr;
  }

  Shared* shared_ = nullptr;
};

}  // namespace

Napi::Function defineThreadAnchor(Napi::Env env) {
  return ThreadAnchor::define(env);
}
