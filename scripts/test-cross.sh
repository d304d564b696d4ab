#!/usr/bin/env bash
# Usage: scripts/test-cross.sh armhf|arm64
# Builds and checks that architecture (scripts/build-cross.sh, check-cross.sh,
# and test-check-cross.sh, which proves the checks catch faults),
# then runs the whole JavaScript test suite under qemu with the sysroot's
# Debian Node.js and the addon, library and fake library from build-ARCH/.
# tarvexd runs natively (build/), so the library also proves it speaks the
# protocol with another architecture. Child Node processes start through
# TARVEX_NODE, so no binfmt_misc is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
arch="${1:-}"
case "$arch" in
  armhf) qemu=qemu-arm ;;
  arm64) qemu=qemu-aarch64 ;;
  *) echo "usage: $0 armhf|arm64" >&2; exit 2 ;;
esac
scripts/setup.sh qemu-user
[ -x build/tarvexd ] || scripts/build.sh
scripts/build-cross.sh "$arch"
scripts/check-cross.sh "$arch"
scripts/test-check-cross.sh "$arch"
sysroot="$(scripts/sysroot.sh "$arch")"

# Cortex-A7: the oldest ARMv7-A core the armhf build is meant for.
if [ "$arch" = armhf ]; then export QEMU_CPU=cortex-a7; fi
export QEMU_LD_PREFIX="$sysroot"
export TARVEX_BUILD_DIR="build-$arch" TARVEXD="$PWD/build/tarvexd"
export TARVEX_NODE="$qemu $sysroot/usr/bin/node"
# shellcheck source=scripts/js-bounds.sh
. scripts/js-bounds.sh
echo "== JavaScript tests on $($TARVEX_NODE -p 'process.version + " " + process.arch') under $qemu"
failed=0
for file in test/js/*.test.js; do
  # Run directly, not with --test, whose runner would start the ARM binary itself.
  run_js_file "$TARVEX_NODE" "$file" --test-reporter=spec || failed=1
done
exit "$failed"
