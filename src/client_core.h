// The native side of the JavaScript TarvexClient: one library connection on
// a thread of its own, whose answers come back to JavaScript as (kind, code,
// status, value): through its event loop's inbox (answer_poller.h), or a
// thread-safe function where the loop has none.
#pragma once

#include <napi.h>

// Puts the class, and the constants of its callback (`constants.kinds`,
// `constants.codes`, frozen), on `exports` as hidden (non-enumerable)
// properties, so that the exports keep exactly one enumerable property.
void registerClientCore(Napi::Env env, Napi::Object exports);
