// The non-blocking designs TarvexClient is measured against (bench only,
// never shipped): each class reads over library connections opened once.
#pragma once

#include <napi.h>

// (a) new AsyncPool(path, connections): read(name) -> Promise<string>, close().
Napi::Function defineAsyncPool(Napi::Env env);
// (b), (d) new ThreadAnchor(path, connections, spin): one thread per
// connection, answers through a uv_async_t; spin: both sides busy-wait up to
// 300 µs (the JavaScript thread in a uv_prepare_t, each request thread for
// its next request).
Napi::Function defineThreadAnchor(Napi::Env env);
