#!/usr/bin/env bash
# Usage: scripts/test-cross.sh armhf|arm64 [build|tests]   (a cross row of scripts/targets.txt)
# build: builds and checks that architecture (scripts/build-cross.sh,
# check-cross.sh, and test-check-cross.sh, which proves the checks catch
# faults). tests: runs the JavaScript files whose outcome can differ with the
# architecture (scope cross of scripts/lib/js-files.sh; TARVEX_JS_SCOPE=all
# for every file) under qemu with the sysroot's Debian Node.js and the addon,
# library and fake library from build-ARCH/. Without either, both.
# tarvexd runs natively (build/), so the library also proves it speaks the
# protocol with another architecture. Child Node processes start through
# TARVEX_NODE, so no binfmt_misc is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/targets.sh
. scripts/lib/targets.sh
# shellcheck source=scripts/lib/js-files.sh
. scripts/lib/js-files.sh
arch="${1:-}"
need_cross_target "$arch" "[build|tests]"
part="${2:-all}"
case "$part" in build | tests | all) ;; *) echo "usage: $0 $(target_usage) [build|tests]" >&2; exit 2 ;; esac
qemu=$target_qemu
scripts/setup.sh qemu-user
if [ "$part" != tests ]; then
  scripts/build-cross.sh "$arch"
  scripts/check-cross.sh "$arch"
  scripts/test-check-cross.sh "$arch"
fi
[ "$part" != build ] || exit 0
[ -x build/tarvexd ] || scripts/build.sh
[ -f "build-$arch/tarvex.node" ] || scripts/build-cross.sh "$arch"
sysroot="$(scripts/sysroot.sh "$arch")"

export QEMU_CPU="$target_cpu" QEMU_LD_PREFIX="$sysroot"
export TARVEX_BUILD_DIR="build-$arch" TARVEXD="$PWD/build/tarvexd"
export TARVEX_NODE="$qemu $sysroot/usr/bin/node"
echo "== JavaScript tests on $($TARVEX_NODE -p 'process.version + " " + process.arch') under $qemu: $(js_test_files cross | wc -l) files"
# Files side by side, one per core up to four: an emulated file mostly keeps
# one core busy, starting one emulated Node after another.
cores="$(nproc)"
export TARVEX_JS_FILE_JOBS="${TARVEX_JS_FILE_JOBS:-$((cores < 4 ? cores : 4))}"
run_test_files "$TARVEX_NODE" cross --test-reporter=spec
