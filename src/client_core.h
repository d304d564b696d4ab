// The native side of the JavaScript TarvexClient: one library client on a
// thread of its own, whose outcomes come back to JavaScript through a
// thread-safe function.
#pragma once

#include <napi.h>

// Puts the class on `exports` as a hidden (non-enumerable) property, so that
// the exports keep exactly one enumerable property.
void RegisterClientCore(Napi::Env env, Napi::Object exports);
