#include "anchors.h"

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("AsyncPool", defineAsyncPool(env));
  exports.Set("ThreadAnchor", defineThreadAnchor(env));
  return exports;
}

NODE_API_MODULE(tarvex_anchors, init)
