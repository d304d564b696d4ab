#!/usr/bin/env bash
# Runs the whole JavaScript test suite on armhf under qemu-arm (Cortex-A7):
# Debian's armhf Node.js from the sysroot, with the armhf tarvex.node, library
# and fake library from build-armhf/. tarvexd runs natively (build/), so the
# armhf library also proves it speaks the protocol with another architecture.
# Child Node processes start through TARVEX_NODE, so no binfmt_misc is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh qemu-user
[ -x build/tarvexd ] || scripts/build.sh
scripts/build-armhf.sh
scripts/check-armhf.sh
sysroot="$(scripts/armhf-sysroot.sh)"

export QEMU_CPU=cortex-a7 QEMU_LD_PREFIX="$sysroot"
export TARVEX_BUILD_DIR=build-armhf TARVEXD="$PWD/build/tarvexd"
export TARVEX_NODE="qemu-arm $sysroot/usr/bin/node"
echo "== JavaScript tests on $($TARVEX_NODE -p 'process.version + " " + process.arch') under qemu-arm"
failed=0
for file in test/js/*.test.js; do
  # Run directly, not with --test, whose runner would start the ARM binary itself.
  $TARVEX_NODE --test-reporter=spec "$file" || failed=1
done
exit "$failed"
