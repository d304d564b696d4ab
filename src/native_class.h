// A JavaScript class backed by a native object of type T, whose constructor,
// methods and finaliser Node-API calls directly. node-addon-api's ObjectWrap
// unwraps `this`, reads the call's arguments and wraps a new object inside
// its own callback wrapper, before any code of ours runs; a failure there
// while the environment shuts down is rethrown from a noexcept function and
// aborts the process. Here every step runs inside js_boundary::guard.
#pragma once

#include <napi.h>

#include <memory>
#include <type_traits>

#include "js_boundary.h"

namespace native_class {

constexpr const char* kCalledWithoutNew = "Class constructors cannot be invoked without 'new'";

template <typename T>
void finalize(napi_env, void* native, void*) noexcept {
  delete static_cast<T*>(native);
}

// T(const Napi::CallbackInfo&) makes the native side of each `new`; the object
// is deleted by the finaliser of the JavaScript object that wraps it.
template <typename T>
napi_value construct(napi_env env, napi_callback_info info) noexcept {
  return js_boundary::guard(env, [&]() -> napi_value {
    napi_value target = nullptr;
    js_boundary::check(env, napi_get_new_target(env, info, &target));
    if (target == nullptr) throw Napi::TypeError::New(env, kCalledWithoutNew);
    Napi::CallbackInfo call(env, info);
    auto native = std::make_unique<T>(call);
    napi_value self = call.This();
    js_boundary::check(env, napi_wrap(env, self, native.get(), finalize<T>, nullptr, nullptr));
    native.release();
    return self;
  });
}

// A method's trampoline: `Member` is a member of T taking the call's
// information and returning a Napi::Value, or nothing (undefined).
template <typename T, auto Member>
napi_value call(napi_env env, napi_callback_info info) noexcept {
  return js_boundary::guard(env, [&]() -> napi_value {
    Napi::CallbackInfo call(env, info);
    void* native = nullptr;
    js_boundary::check(env, napi_unwrap(env, call.This(), &native));
    T& self = *static_cast<T*>(native);
    if constexpr (std::is_void_v<decltype((self.*Member)(call))>) {
      (self.*Member)(call);
      return nullptr;
    } else {
      return (self.*Member)(call);
    }
  });
}

// A method on the prototype, with Node-API's default attributes: not
// writable, not enumerable, not configurable.
template <typename T, auto Member>
napi_property_descriptor method(const char* name) {
  return {name, nullptr, call<T, Member>, nullptr, nullptr, nullptr, napi_default, nullptr};
}

// Runs inside a guard (module initialisation); failures throw.
template <typename T, size_t N>
Napi::Function define(Napi::Env env, const char* name,
                      const napi_property_descriptor (&methods)[N]) {
  napi_value cls = nullptr;
  js_boundary::check(
      env, napi_define_class(env, name, NAPI_AUTO_LENGTH, construct<T>, nullptr, N, methods, &cls));
  return Napi::Function(env, cls);
}

}  // namespace native_class
