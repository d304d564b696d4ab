// The native side of the JavaScript TarvexClient: one library connection on
// a thread of its own, whose answers come back to JavaScript through a
// thread-safe function as (kind, code, status, value).
#pragma once

#include <napi.h>

// Puts the class, and the constants of its callback (`constants.kinds`,
// `constants.codes`, frozen), on `exports` as hidden (non-enumerable)
// properties, so that the exports keep exactly one enumerable property.
void registerClientCore(Napi::Env env, Napi::Object exports);
