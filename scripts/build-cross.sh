#!/usr/bin/env bash
# Usage: scripts/build-cross.sh armhf|arm64 [cmake args]   (a cross row of scripts/targets.txt)
# Cross-builds tarvex.node, libDUVA_IPC_NS_API.so, tarvexd and the scripted
# fake library into build-armhf/ or build-arm64/, and links the addon once
# more against the target's libnode (from scripts/sysroot.sh) with
# --no-undefined, to prove its Node-API imports exist there.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/targets.sh
. scripts/lib/targets.sh
arch="${1:-}"
need_cross_target "$arch" "[cmake args]"
triplet=$target_triplet
shift
scripts/setup.sh "g++-$triplet" "binutils-$triplet"
sysroot="$(scripts/sysroot.sh "$arch")"
libnode="$(ls "$sysroot/usr/lib/$triplet"/libnode.so.* | head -n 1)"
# A build folder keeps the toolchain file it was first configured with.
if [ -f "build-$arch/CMakeCache.txt" ] && ! grep -q '^CMAKE_TOOLCHAIN_FILE:.*/cmake/cross.cmake$' "build-$arch/CMakeCache.txt"; then
  rm -rf "build-$arch/CMakeCache.txt" "build-$arch/CMakeFiles"
fi
node_include="$(node -p "require('path').resolve(process.execPath, '../../include/node')")"
cmake --no-warn-unused-cli -S . -B "build-$arch" -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake \
  -DTARVEX_TARGET="$arch" -DCMAKE_BUILD_TYPE=Release \
  -DTARVEX_BUILD_TESTS=ON -DNODE_INCLUDE_DIR="$node_include" -DTARVEX_NODE_LIBRARY="$libnode" "$@" >/dev/null
cmake --build "build-$arch" --parallel "${TARVEX_JOBS:-$(nproc)}"
