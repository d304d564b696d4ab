#include "client_core.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "answer_poller.h"
#include "js_boundary.h"
#include "native_class.h"
#include "request_thread.h"

namespace {

constexpr const char* kCoreProperty = "TarvexClientCore";
constexpr const char* kConstantsProperty = "constants";

template <typename Enum, size_t N>
Napi::Object frozenTable(Napi::Env env, const std::pair<const char*, Enum> (&entries)[N]) {
  Napi::Object table = Napi::Object::New(env);
  for (const auto& entry : entries)
    table.Set(entry.first, Napi::Number::New(env, static_cast<int32_t>(entry.second)));
  table.Freeze();
  return table;
}

// The numbers of the core's callback, taken from the enums themselves, so
// that JavaScript never keeps a copy of them.
Napi::Object callbackConstants(Napi::Env env) {
  const std::pair<const char*, RequestKind> kinds[] = {
      {"OPEN", RequestKind::Open},
      {"READ", RequestKind::Read},
      {"WRITE", RequestKind::Write},
      {"CLOSED", RequestKind::Closed},
  };
  const std::pair<const char*, CallCode> codes[] = {
      {"DONE", CallCode::Done},
      {"FAILED", CallCode::Failed},
      {"LOST", CallCode::Lost},
      {"NOT_CONNECTED", CallCode::NotConnected},
      {"OPEN_FAILED", CallCode::OpenFailed},
      {"UNTERMINATED", CallCode::Unterminated},
      {"OUT_OF_MEMORY", CallCode::OutOfMemory},
  };
  Napi::Object constants = Napi::Object::New(env);
  constants.Set("kinds", frozenTable(env, kinds));
  constants.Set("codes", frozenTable(env, codes));
  // The most requests a connection's thread holds at once.
  constants.Set("mostOutstanding", Napi::Number::New(env, RequestThread::kMostOutstanding));
  constants.Freeze();
  return constants;
}

// Shared by a core and its thread-safe function's callbacks; touched on the
// JavaScript thread only.
struct CoreLink {
  napi_threadsafe_function tsfn = nullptr;  // where the loop has no inbox
  napi_ref callback = nullptr;              // where it has one
  std::shared_ptr<RequestThread> thread;
  std::shared_ptr<AnswerCounts> counts;
  long awaiting = 0;  // requests out whose answers are still wanted
  bool low_latency = false;

  void submitted() {
    awaiting++;
    counts->sent(low_latency);
  }
  void answered() {
    if (awaiting == 0) return;
    awaiting--;
    counts->outstanding.fetch_sub(1, std::memory_order_relaxed);
  }
  void noLongerAwaiting() {
    counts->outstanding.fetch_sub(awaiting, std::memory_order_relaxed);
    awaiting = 0;
  }
};
using LinkRef = std::shared_ptr<CoreLink>;

// On the JavaScript thread, from the thread-safe function. Makes no C++
// exception and no call into an environment that is going away (env null).
// Node-API hands over what is still queued at tear-down after forgetLink has
// run, so `context` is only touched while env is not null.
void deliverToJavaScript(napi_env env, napi_value callback, void* context, void* data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  if (!env || !callback || !answer) return;
  CoreLink& link = **static_cast<LinkRef*>(context);
  if (answer->kind != RequestKind::Closed) {
    link.counts->posted.fetch_sub(1, std::memory_order_relaxed);
    link.answered();
  }
  const CallResult& result = answer->result;
  napi_value args[4];
  napi_value receiver;
  if (napi_create_int32(env, static_cast<int32_t>(answer->kind), &args[0]) != napi_ok ||
      napi_create_int32(env, static_cast<int32_t>(result.code), &args[1]) != napi_ok ||
      napi_create_int32(env, result.status, &args[2]) != napi_ok ||
      napi_create_string_utf8(env, result.value.data(), result.value.size(), &args[3]) != napi_ok ||
      napi_get_undefined(env, &receiver) != napi_ok) {
    return;
  }
  bool last = answer->kind == RequestKind::Closed;
  napi_call_function(env, receiver, callback, 4, args, nullptr);
  // Nothing follows Closed: let the thread-safe function go.
  if (last && link.tsfn) napi_release_threadsafe_function(link.tsfn, napi_tsfn_release);
}

// On the JavaScript thread, once the thread-safe function is gone (released,
// or its environment torn down). From here on the thread delivers nothing.
void forgetLink(napi_env, void* data, void*) {
  auto* link = static_cast<LinkRef*>(data);
  if ((*link)->thread) (*link)->thread->stopDelivering();
  delete link;
}

// The answers of every core of one environment, taken by its loop in
// batches (answer_poller.h). Knows its cores until their Closed answer, so
// that the environment's end lets go of them all. On the loop's thread only.
class CoreReceiver : public AnswerInbox::Receiver {
 public:
  explicit CoreReceiver(napi_env env) : env_(env) {
    napi_value resource;
    napi_value name;
    if (napi_create_object(env, &resource) != napi_ok ||
        napi_create_reference(env, resource, 1, &resource_) != napi_ok ||
        napi_create_string_utf8(env, "tarvex client", NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_async_init(env, resource, name, &context_) != napi_ok)
      throw std::runtime_error("no async context for the client's answers");
  }

  void add(const LinkRef& link) { links_.emplace(link.get(), link); }
  void forget(CoreLink* link) {
    auto found = links_.find(link);
    if (found == links_.end()) return;
    if (link->callback) napi_delete_reference(env_, link->callback);
    link->callback = nullptr;
    links_.erase(found);
  }

  // One callback scope for the batch: the Promises' reactions run once it
  // is all settled, as after any callback from Node.
  void take(std::vector<PostedAnswer>& batch) override {
    napi_handle_scope scope;
    if (napi_open_handle_scope(env_, &scope) != napi_ok) return;
    napi_value resource;
    napi_callback_scope callback_scope;
    if (napi_get_reference_value(env_, resource_, &resource) == napi_ok &&
        napi_open_callback_scope(env_, resource, context_, &callback_scope) == napi_ok) {
      for (PostedAnswer& posted : batch) deliver(static_cast<CoreLink*>(posted.to), posted.answer);
      napi_close_callback_scope(env_, callback_scope);
    }
    napi_close_handle_scope(env_, scope);
  }

  void ending() override {
    for (auto& entry : links_) {
      if (entry.second->thread) entry.second->thread->stopDelivering();
      if (entry.second->callback) napi_delete_reference(env_, entry.second->callback);
      entry.second->callback = nullptr;
    }
    links_.clear();
    napi_async_destroy(env_, context_);
    napi_delete_reference(env_, resource_);
  }

 private:
  void deliver(CoreLink* link, const Answer& answer) {
    bool last = answer.kind == RequestKind::Closed;
    if (!last) {
      link->counts->posted.fetch_sub(1, std::memory_order_relaxed);
      link->answered();
    }
    napi_handle_scope scope;
    if (napi_open_handle_scope(env_, &scope) != napi_ok) return;
    const CallResult& result = answer.result;
    napi_value args[4];
    napi_value receiver;
    napi_value callback;
    if (link->callback && napi_get_reference_value(env_, link->callback, &callback) == napi_ok &&
        napi_create_int32(env_, static_cast<int32_t>(answer.kind), &args[0]) == napi_ok &&
        napi_create_int32(env_, static_cast<int32_t>(result.code), &args[1]) == napi_ok &&
        napi_create_int32(env_, result.status, &args[2]) == napi_ok &&
        napi_create_string_utf8(env_, result.value.data(), result.value.size(), &args[3]) ==
            napi_ok &&
        napi_get_undefined(env_, &receiver) == napi_ok &&
        napi_call_function(env_, receiver, callback, 4, args, nullptr) == napi_pending_exception) {
      // As from a thread-safe function: the process hears of it, the other
      // answers are still delivered.
      napi_value error;
      if (napi_get_and_clear_last_exception(env_, &error) == napi_ok)
        napi_fatal_exception(env_, error);
    }
    napi_close_handle_scope(env_, scope);
    // Nothing follows Closed.
    if (last) forget(link);
  }

  napi_env env_;
  napi_ref resource_ = nullptr;
  napi_async_context context_ = nullptr;
  std::unordered_map<CoreLink*, LinkRef> links_;
};

bool areStrings(const Napi::CallbackInfo& info, size_t count) {
  if (info.Length() != count) return false;
  for (size_t i = 0; i < count; i++)
    if (!info[i].IsString()) return false;
  return true;
}

std::string utf8(const Napi::Value& value) {
  return value.As<Napi::String>().Utf8Value();
}

// Every method and the constructor run inside js_boundary::guard (through
// native_class): no C++ exception, out of memory included, may reach Node-API.
class ClientCore {
 public:
  static Napi::Function define(Napi::Env env) {
    using native_class::method;
    const napi_property_descriptor methods[] = {
        method<ClientCore, &ClientCore::open>("open"),
        method<ClientCore, &ClientCore::read>("read"),
        method<ClientCore, &ClientCore::write>("write"),
        method<ClientCore, &ClientCore::close>("close"),
    };
    return native_class::define<ClientCore>(env, "TarvexClientCore", methods);
  }

  explicit ClientCore(const Napi::CallbackInfo& info) { setUp(info); }
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
  ~ClientCore() {
    // A core collected without close: its thread must still end.
    if (link_ && link_->thread) link_->thread->close();
  }

  void open(const Napi::CallbackInfo& info) {
    submit(info, 1, [&] { return Request{RequestKind::Open, utf8(info[0]), {}}; });
  }
  void read(const Napi::CallbackInfo& info) {
    submit(info, 1, [&] { return Request{RequestKind::Read, utf8(info[0]), {}}; });
  }
  void write(const Napi::CallbackInfo& info) {
    submit(info, 2, [&] { return Request{RequestKind::Write, utf8(info[0]), utf8(info[1])}; });
  }
  void close(const Napi::CallbackInfo&) {
    link_->noLongerAwaiting();
    if (link_->thread) link_->thread->close();
  }

 private:
  void setUp(const Napi::CallbackInfo& info);
  void startOnInbox(Napi::Env env, Napi::Value callback, std::shared_ptr<AnswerInbox> inbox);
  void startOnThreadSafeFunction(Napi::Env env, Napi::Value callback);

  template <typename Make>
  void submit(const Napi::CallbackInfo& info, size_t strings, Make&& make) {
    Napi::Env env = info.Env();
    if (!areStrings(info, strings)) throw Napi::TypeError::New(env, "Wrong Arguments passed");
    if (!link_->thread || !link_->thread->submit(make()))
      throw Napi::Error::New(env, "Too many requests are outstanding, or the client is closed");
    link_->submitted();
  }

  LinkRef link_;
};

void ClientCore::setUp(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  link_ = std::make_shared<CoreLink>();
  if (info.Length() < 1 || info.Length() > 3 || !info[0].IsFunction())
    throw Napi::TypeError::New(env, "Wrong Arguments passed");
  // false: the runtime's event loop cannot take the helper (answer_poller.h).
  bool helper = info.Length() < 2 || info[1].ToBoolean();
  link_->low_latency = info.Length() > 2 && info[2].ToBoolean();
  LoopHelper loop = loopHelperFor(env, helper);
  link_->counts = loop.counts;
  if (loop.inbox)
    startOnInbox(env, info[0], std::move(loop.inbox));
  else
    startOnThreadSafeFunction(env, info[0]);
}

void ClientCore::startOnInbox(Napi::Env env, Napi::Value callback,
                              std::shared_ptr<AnswerInbox> inbox) {
  if (!inbox->receiver()) {
    try {
      inbox->receiveWith(std::make_unique<CoreReceiver>(env));
    } catch (const std::runtime_error&) {
      throw Napi::Error::New(env, "Couldn't make a thread-safe function");
    }
  }
  auto* receiver = static_cast<CoreReceiver*>(inbox->receiver());
  if (napi_create_reference(env, callback, 1, &link_->callback) != napi_ok)
    throw Napi::Error::New(env, "Couldn't make a thread-safe function");
  receiver->add(link_);
  std::shared_ptr<AnswerCounts> counts = link_->counts;
  CoreLink* to = link_.get();
  try {
    link_->thread = RequestThread::launch(
        [inbox, counts, to](Answer&& answer) {
          bool counted = answer.kind != RequestKind::Closed;
          if (counted) counts->answered(answer.waited);
          if (!inbox->post(to, std::move(answer)) && counted)
            counts->posted.fetch_sub(1, std::memory_order_relaxed);
        },
        link_->low_latency);
  } catch (const std::exception&) {
    receiver->forget(to);
    throw Napi::Error::New(env, "Couldn't start a thread for the client");
  }
}

void ClientCore::startOnThreadSafeFunction(Napi::Env env, Napi::Value callback) {
  napi_value name = Napi::String::New(env, "tarvex client");
  auto* held = new LinkRef(link_);
  napi_status status =
      napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, held, forgetLink, held,
                                      deliverToJavaScript, &link_->tsfn);
  if (status != napi_ok) {
    delete held;
    throw Napi::Error::New(env, "Couldn't make a thread-safe function");
  }
  // Pending calls keep the process alive through their own timers; an idle
  // client must not.
  napi_unref_threadsafe_function(env, link_->tsfn);
  napi_threadsafe_function tsfn = link_->tsfn;
  std::shared_ptr<AnswerCounts> counts = link_->counts;
  try {
    link_->thread = RequestThread::launch(
        [tsfn, counts](Answer&& answer) {
          bool counted = answer.kind != RequestKind::Closed;
          auto* data = new (std::nothrow) Answer(std::move(answer));
          if (!data) return;
          if (counted) counts->answered(data->waited);
          if (napi_call_threadsafe_function(tsfn, data, napi_tsfn_nonblocking) != napi_ok) {
            if (counted) counts->posted.fetch_sub(1, std::memory_order_relaxed);
            delete data;
          }
        },
        link_->low_latency);
  } catch (const std::exception&) {
    napi_release_threadsafe_function(tsfn, napi_tsfn_abort);
    throw Napi::Error::New(env, "Couldn't start a thread for the client");
  }
}

}  // namespace

void registerClientCore(Napi::Env env, Napi::Object exports) {
  exports.DefineProperty(
      Napi::PropertyDescriptor::Value(kCoreProperty, ClientCore::define(env), napi_default));
  exports.DefineProperty(
      Napi::PropertyDescriptor::Value(kConstantsProperty, callbackConstants(env), napi_default));
}
