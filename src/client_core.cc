#include "client_core.h"

#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "request_thread.h"

namespace {

constexpr const char* CORE_PROPERTY = "TarvexClientCore";

// Shared by the thread-safe function's callbacks. Lives until the
// thread-safe function is finalized, on the JavaScript thread.
struct CoreLink {
  napi_threadsafe_function tsfn = nullptr;
  std::shared_ptr<RequestThread> thread;
};

// On the JavaScript thread, from the thread-safe function. Makes no C++
// exception and no call into an environment that is going away (env null).
void deliverToJavaScript(napi_env env, napi_value callback, void* context, void* data) {
  std::unique_ptr<Outcome> outcome(static_cast<Outcome*>(data));
  auto* link = static_cast<CoreLink*>(context);
  if (!env || !callback || !outcome) return;
  napi_value args[3];
  napi_value receiver;
  if (napi_create_int32(env, static_cast<int32_t>(outcome->kind), &args[0]) != napi_ok ||
      napi_create_int32(env, outcome->status, &args[1]) != napi_ok ||
      napi_create_string_utf8(env, outcome->value.data(), outcome->value.size(), &args[2]) !=
          napi_ok ||
      napi_get_undefined(env, &receiver) != napi_ok) {
    return;
  }
  bool last = outcome->kind == RequestKind::Closed;
  napi_call_function(env, receiver, callback, 3, args, nullptr);
  // Nothing follows Closed: let the thread-safe function go.
  if (last && link->tsfn) napi_release_threadsafe_function(link->tsfn, napi_tsfn_release);
}

// On the JavaScript thread, once the thread-safe function is gone (released,
// or its environment torn down). From here on the thread delivers nothing.
void forgetLink(napi_env, void* data, void*) {
  auto* link = static_cast<CoreLink*>(data);
  if (link->thread) link->thread->stopDelivering();
  delete link;
}

bool areStrings(const Napi::CallbackInfo& info, size_t count) {
  if (info.Length() != count) return false;
  for (size_t i = 0; i < count; i++)
    if (!info[i].IsString()) return false;
  return true;
}

std::string utf8(const Napi::Value& value) {
  return value.As<Napi::String>().Utf8Value();
}

class ClientCore : public Napi::ObjectWrap<ClientCore> {
 public:
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(env, "TarvexClientCore",
                       {
                           InstanceMethod<&ClientCore::open>("open"),
                           InstanceMethod<&ClientCore::read>("read"),
                           InstanceMethod<&ClientCore::write>("write"),
                           InstanceMethod<&ClientCore::close>("close"),
                       });
  }

  explicit ClientCore(const Napi::CallbackInfo& info);
  ~ClientCore() override {
    // A core collected without close: its thread must still end.
    if (thread) thread->close();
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
    if (thread) thread->close();
  }

 private:
  template <typename Make>
  void submit(const Napi::CallbackInfo& info, size_t strings, Make&& make) {
    Napi::Env env = info.Env();
    if (!areStrings(info, strings)) throw Napi::TypeError::New(env, "Wrong Arguments passed");
    bool taken = false;
    try {
      taken = thread && thread->submit(make());
    } catch (const std::bad_alloc&) {
      throw Napi::Error::New(env, "Out of memory");
    }
    if (!taken)
      throw Napi::Error::New(env, "A request is already outstanding, or the client is closed");
  }

  std::shared_ptr<RequestThread> thread;
};

ClientCore::ClientCore(const Napi::CallbackInfo& info) : Napi::ObjectWrap<ClientCore>(info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsFunction())
    throw Napi::TypeError::New(env, "Wrong Arguments passed");
  auto* link = new CoreLink();
  napi_value name = Napi::String::New(env, "tarvex client");
  napi_status status = napi_create_threadsafe_function(
      env, info[0], nullptr, name, 0, 1, link, forgetLink, link, deliverToJavaScript, &link->tsfn);
  if (status != napi_ok) {
    delete link;
    throw Napi::Error::New(env, "Couldn't make a thread-safe function");
  }
  // Pending calls keep the process alive through their own timers; an idle
  // client must not.
  napi_unref_threadsafe_function(env, link->tsfn);
  napi_threadsafe_function tsfn = link->tsfn;
  try {
    thread = RequestThread::launch([tsfn](Outcome&& outcome) {
      auto* data = new (std::nothrow) Outcome(std::move(outcome));
      if (data && napi_call_threadsafe_function(tsfn, data, napi_tsfn_nonblocking) != napi_ok)
        delete data;
    });
  } catch (const std::exception&) {
    napi_release_threadsafe_function(tsfn, napi_tsfn_abort);
    throw Napi::Error::New(env, "Couldn't start a thread for the client");
  }
  link->thread = thread;
}

}  // namespace

void RegisterClientCore(Napi::Env env, Napi::Object exports) {
  exports.DefineProperty(
      Napi::PropertyDescriptor::Value(CORE_PROPERTY, ClientCore::Define(env), napi_default));
}
