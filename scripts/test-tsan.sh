#!/usr/bin/env bash
# The request thread and answer poller tests, then the JavaScript client
# tests, against a ThreadSanitizer build in build-tsan/. Any report fails the
# run. Node itself is not instrumented: libtsan is preloaded into it, and
# scripts/tsan-node.supp silences reports whose frames are all Node's,
# never one that names a frame of ours.
set -euo pipefail
cd "$(dirname "$0")/.."
# What the tests below use, and no more: the addon, the library, the daemon,
# the scripted fake library and the two C++ test programs.
BUILD_DIR=build-tsan TARVEX_BUILD_TARGETS="tarvex_addon DUVA_IPC_NS_API tarvexd fake_ipc request_thread_tests library_connection_tests" \
  scripts/build.sh -DTARVEX_SANITIZE=thread -DTARVEX_BUILD_BENCH=OFF

# Without address randomisation: this libtsan's shadow memory can collide
# with a randomised mapping ("ThreadSanitizer failed to allocate"), now and then.
no_aslr=(setarch "$(uname -m)" -R)

echo "== C++ tests of the native waiting code under TSan"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "${no_aslr[@]}" ctest --test-dir build-tsan --output-on-failure --parallel "$(nproc)" --timeout 300 \
  -R 'RequestThread|AnswerPoller|SpinSlot|SpinEstimate|SpinningCanHelp|LibraryConnection'

echo "== JavaScript client tests against the TSan addon, library and daemon"
# Not the files whose cases are whole processes (exits, workers ended at any
# moment): what races there is Node's own shutdown, which TSan cannot follow
# and which reported a new pair of Node's frames now and then.
files=()
for file in test/js/client*.test.js; do
  [[ "$file" == *.process.test.js ]] || files+=("$file")
done
# Only Node gets libtsan: bash crashes with it preloaded. The `node` first
# on PATH preloads it and runs the real one; what Node starts inherits it.
wrapper="$(mktemp -d)"
trap 'rm -rf "$wrapper"' EXIT
cat >"$wrapper/node" <<WRAP
#!/bin/sh
LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" exec "$(command -v node)" "\$@"
WRAP
chmod +x "$wrapper/node"
TSAN_OPTIONS="halt_on_error=1:exitcode=66:suppressions=$PWD/scripts/tsan-node.supp" \
  PATH="$wrapper:$PATH" TARVEX_BUILD_DIR=build-tsan \
  "${no_aslr[@]}" scripts/test-js.sh "${files[@]}"
