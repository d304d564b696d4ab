// Anchor (a): a Napi::AsyncWorker per call, on libuv's thread pool, over a
// pool of library connections opened once.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "anchor_connection.h"
#include "anchors.h"

namespace {

class ConnectionPool {
 public:
  ConnectionPool(const std::string& path, int count) {
    for (int i = 0; i < count; i++) {
      owned_.push_back(std::make_unique<AnchorConnection>(path));
      if (!owned_.back()->opened()) throw std::runtime_error("open failed");
      free_.push_back(owned_.back().get());
    }
  }
  AnchorConnection* take() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (free_.empty()) freed_.wait(lock);
    AnchorConnection* c = free_.back();
    free_.pop_back();
    return c;
  }
  void give(AnchorConnection* c) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(c);
    }
    freed_.notify_one();
  }

 private:
  std::vector<std::unique_ptr<AnchorConnection>> owned_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<AnchorConnection*> free_;
};

class ReadWorker : public Napi::AsyncWorker {
 public:
  ReadWorker(Napi::Env env, std::shared_ptr<ConnectionPool> pool, std::string name)
      : Napi::AsyncWorker(env), pool_(std::move(pool)), name_(std::move(name)), deferred_(env) {}
  Napi::Promise promise() { return deferred_.Promise(); }

  void Execute() override {
    AnchorConnection* c = pool_->take();
    result_ = c->read(name_);
    pool_->give(c);
  }
  void OnOK() override {
    if (result_.status == 0)
      deferred_.Resolve(Napi::String::New(Env(), result_.value));
    else
      deferred_.Reject(Napi::Error::New(Env(), "read failed").Value());
  }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  std::string name_;
  Napi::Promise::Deferred deferred_;
  AnchorRead result_;
};

class AsyncPool : public Napi::ObjectWrap<AsyncPool> {
 public:
  static Napi::Function define(Napi::Env env) {
    return DefineClass(
        env, "AsyncPool",
        {InstanceMethod("read", &AsyncPool::read), InstanceMethod("close", &AsyncPool::close)});
  }
  explicit AsyncPool(const Napi::CallbackInfo& info) : Napi::ObjectWrap<AsyncPool>(info) {
    pool_ = std::make_shared<ConnectionPool>(info[0].As<Napi::String>().Utf8Value(),
                                             info[1].As<Napi::Number>().Int32Value());
  }

 private:
  Napi::Value read(const Napi::CallbackInfo& info) {
    auto* worker = new ReadWorker(info.Env(), pool_, info[0].As<Napi::String>().Utf8Value());
    Napi::Promise promise = worker->promise();
    worker->Queue();
    return promise;
  }
  void close(const Napi::CallbackInfo&) { pool_.reset(); }

  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace

Napi::Function defineAsyncPool(Napi::Env env) {
  return AsyncPool::define(env);
}
