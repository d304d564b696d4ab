// The JavaScript class TarvexInterface: a thin wrapper that checks the state
// and the arguments of every call, converts strings, and turns the connection
// object's failures into JavaScript errors.
#include <napi.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "client_core.h"
#include "js_boundary.h"
#include "library_check.h"
#include "native_class.h"
#include "tarvex_interface.h"

namespace {

constexpr const char* kWrongArguments = "Wrong Arguments passed";
constexpr const char* kReadNotConnected = "Tried to read but tarvex driver isn't connected";
constexpr const char* kWriteNotConnected = "Tried to write but tarvex driver isn't connected";

// Exactly `count` arguments, each a primitive string; nothing is coerced.
void requireStrings(const Napi::CallbackInfo& info, size_t count) {
  bool ok = info.Length() == count;
  for (size_t i = 0; ok && i < count; i++) ok = info[i].IsString();
  if (!ok) throw Napi::Error::New(info.Env(), kWrongArguments);
}

// The library takes C strings: a NUL inside would cut the text short and so
// name a variable, or a socket, that the caller never named.
std::string utf8WithoutNul(const Napi::Value& value) {
  std::string text = value.As<Napi::String>().Utf8Value();
  if (text.find('\0') != std::string::npos) throw Napi::Error::New(value.Env(), kWrongArguments);
  return text;
}

}  // namespace

// Every method runs inside js_boundary::guard (through native_class), so that
// running out of memory is an Error for the caller and no exception ever
// reaches Node-API. Nothing is half-done on a failure: the wrapper's state
// only changes in steps that cannot fail.
class TarvexInterfaceNode {
 public:
  static void Init(Napi::Env env, Napi::Object exports);
  explicit TarvexInterfaceNode(const Napi::CallbackInfo&) {}

  Napi::Value isConnected(const Napi::CallbackInfo& info);
  void start(const Napi::CallbackInfo& info) { open(info); }
  void stop(const Napi::CallbackInfo&) { driverInterface.reset(); }
  Napi::Value read(const Napi::CallbackInfo& info);
  void write(const Napi::CallbackInfo& info);

 private:
  bool connectionUsable() const { return driverInterface && driverInterface->isConnected(); }
  void requireConnection(Napi::Env env, const char* message) const {
    if (!connectionUsable()) throw Napi::Error::New(env, message);
  }
  void open(const Napi::CallbackInfo& info);

  std::unique_ptr<TarvexInterface> driverInterface;
};

namespace {

void releaseClass(napi_env env, void* data, void*) noexcept {
  napi_delete_reference(env, static_cast<napi_ref>(data));
}

}  // namespace

void TarvexInterfaceNode::Init(Napi::Env env, Napi::Object exports) {
  using native_class::method;
  Napi::HandleScope scope(env);
  const napi_property_descriptor methods[] = {
      method<TarvexInterfaceNode, &TarvexInterfaceNode::isConnected>("isConnected"),
      method<TarvexInterfaceNode, &TarvexInterfaceNode::start>("start"),
      method<TarvexInterfaceNode, &TarvexInterfaceNode::stop>("stop"),
      method<TarvexInterfaceNode, &TarvexInterfaceNode::read>("read"),
      method<TarvexInterfaceNode, &TarvexInterfaceNode::write>("write"),
  };
  Napi::Function cls = native_class::define<TarvexInterfaceNode>(env, "TarvexInterface", methods);
  // One reference per environment (main thread and each worker), released
  // with that environment, so no environment ever touches another's.
  napi_ref reference = nullptr;
  js_boundary::check(env, napi_create_reference(env, cls, 1, &reference));
  napi_status status = napi_set_instance_data(env, reference, releaseClass, nullptr);
  if (status != napi_ok) napi_delete_reference(env, reference);
  js_boundary::check(env, status);
  exports.Set("TarvexInterface", cls);
}

Napi::Value TarvexInterfaceNode::isConnected(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), connectionUsable());
}

void TarvexInterfaceNode::open(const Napi::CallbackInfo& info) {
  if (connectionUsable()) return;
  if (info.Length() != 0) requireStrings(info, 1);
  std::string path =
      info.Length() == 0 ? TarvexInterface::DEFAULT_UDS_INTERFACE_PATH : utf8WithoutNul(info[0]);
  // The connection's failures (std::runtime_error) reach JavaScript as Errors
  // with their message through js_boundary::guard.
  auto fresh = std::make_unique<TarvexInterface>(path);
  // The new client is open before the lost one, now in `fresh`, is closed.
  driverInterface.swap(fresh);
}

Napi::Value TarvexInterfaceNode::read(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireConnection(env, kReadNotConnected);
  requireStrings(info, 1);
  std::string name = utf8WithoutNul(info[0]);
  return Napi::String::New(env, driverInterface->read(name));
}

void TarvexInterfaceNode::write(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  requireConnection(env, kWriteNotConnected);
  requireStrings(info, 2);
  std::string name = utf8WithoutNul(info[0]);
  std::string value = utf8WithoutNul(info[1]);
  driverInterface->write(name, value);
}

NAPI_MODULE_INIT() {
  return js_boundary::guard(env, [&]() -> napi_value {
    // Refused here, before any call can reach a function the library lacks.
    std::string missing = library_check::missingFunction();
    if (!missing.empty()) throw Napi::Error::New(env, missing);
    Napi::Object object(env, exports);
    registerClientCore(env, object);
    TarvexInterfaceNode::Init(env, object);
    return exports;
  });
}
