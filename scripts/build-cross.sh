#!/usr/bin/env bash
# Usage: scripts/build-cross.sh armhf|arm64 [cmake args]
# Cross-builds tarvex.node, libDUVA_IPC_NS_API.so, tarvexd and the scripted
# fake library into build-armhf/ or build-arm64/, and links the addon once
# more against the target's libnode (from scripts/sysroot.sh) with
# --no-undefined, to prove its Node-API imports exist there.
set -euo pipefail
cd "$(dirname "$0")/.."
arch="${1:-}"
case "$arch" in
  armhf) triplet=arm-linux-gnueabihf ;;
  arm64) triplet=aarch64-linux-gnu ;;
  *) echo "usage: $0 armhf|arm64 [cmake args]" >&2; exit 2 ;;
esac
shift
scripts/setup.sh "g++-$triplet" "binutils-$triplet"
sysroot="$(scripts/sysroot.sh "$arch")"
libnode="$(ls "$sysroot/usr/lib/$triplet"/libnode.so.* | head -n 1)"
node_include="$(node -p "require('path').resolve(process.execPath, '../../include/node')")"
cmake --no-warn-unused-cli -S . -B "build-$arch" -DCMAKE_TOOLCHAIN_FILE="cmake/$arch.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DTARVEX_BUILD_TESTS=ON -DNODE_INCLUDE_DIR="$node_include" -DTARVEX_NODE_LIBRARY="$libnode" "$@" >/dev/null
cmake --build "build-$arch" --parallel "${TARVEX_JOBS:-$(nproc)}"
