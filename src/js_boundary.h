// Where native code hands control back to Node-API. Whatever a body throws
// becomes the pending JavaScript exception here, and no C++ exception goes
// further: node-addon-api rethrows when napi_throw fails, and napi_throw does
// fail while the environment shuts down (a terminated worker, process.exit
// with a worker still in a call). An exception that escaped there would abort
// the whole process.
#pragma once

#include <napi.h>

#include <exception>
#include <new>
#include <type_traits>

namespace js_boundary {

constexpr const char* kOutOfMemory = "Out of memory";
constexpr const char* kUnknownFailure = "Unknown native failure";

// Thrown by check() when a Node-API call failed because JavaScript cannot run
// now: an exception is already pending, or the environment is going away.
// There is nothing to add then; guard() ends the callback quietly.
struct CannotRunJavaScript {};

// A failed Node-API call ends the callback: with the host's error, or quietly
// when the environment can take no error (see CannotRunJavaScript).
inline void check(napi_env env, napi_status status) {
  if (status == napi_ok) return;
  // Modules of Node-API 8 get napi_pending_exception where newer ones get
  // napi_cannot_run_js.
  if (status == napi_pending_exception || status == napi_cannot_run_js) throw CannotRunJavaScript();
  throw Napi::Error::New(env);
}

// A failing napi_throw means the environment can no longer run JavaScript, so
// nobody is left to receive the error: it is dropped.
inline void throwQuietly(napi_env env, const char* message) noexcept {
  napi_throw_error(env, nullptr, message);
}

inline void throwQuietly(napi_env env, const Napi::Error& error) noexcept {
  try {
    napi_value value = error.Value();
    if (value != nullptr) napi_throw(env, value);
  } catch (...) {
    // The error object itself could not be reached: nothing else to throw.
  }
}

// Runs `body`; on any exception, throws it into JavaScript and returns an empty
// result, which Node-API reads as "an exception is pending".
template <typename Body, typename Result = std::invoke_result_t<Body>>
Result guard(napi_env env, Body&& body) noexcept {
  try {
    return body();
  } catch (const CannotRunJavaScript&) {
  } catch (const Napi::Error& error) {
    throwQuietly(env, error);
  } catch (const std::bad_alloc&) {
    throwQuietly(env, kOutOfMemory);
  } catch (const std::exception& error) {
    throwQuietly(env, error.what());
  } catch (...) {
    throwQuietly(env, kUnknownFailure);
  }
  return Result();
}

}  // namespace js_boundary
