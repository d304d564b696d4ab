#!/usr/bin/env bash
# The C++ tests and the JavaScript suite against a build with AddressSanitizer
# (LeakSanitizer included) and UndefinedBehaviorSanitizer, in build-asan/. Any
# report fails the run. Node itself is not instrumented: the sanitizer runtimes
# are preloaded into it, and leak checking is left to the C++ tests, since
# Node does not free everything at exit.
set -euo pipefail
cd "$(dirname "$0")/.."
# The benchmarks are not run here.
BUILD_DIR=build-asan scripts/build.sh -DTARVEX_SANITIZE=address,undefined -DTARVEX_BUILD_BENCH=OFF

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== C++ tests under ASan, LSan and UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 300

# The files whose own subject is native code, the addon's and the daemon's
# (scripts/lib/js-files.sh, scope sanitized): not the command line's, whose
# processes reach the same native code as the addon's files.
# shellcheck source=scripts/lib/js-files.sh
. scripts/lib/js-files.sh
readarray -t files < <(js_test_files sanitized)
echo "== JavaScript tests against the sanitized addon, library and daemon: ${#files[@]} files"
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 TARVEX_BUILD_DIR=build-asan \
  scripts/test-js.sh "${files[@]}"
