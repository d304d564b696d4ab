#!/usr/bin/env bash
# Cross-builds tarvex.node, libDUVA_IPC_NS_API.so and tarvexd for armhf into
# build-armhf/, and links the addon once more against the armhf libnode of the
# sysroot (scripts/armhf-sysroot.sh) to prove its Node-API imports exist there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf
sysroot="$(scripts/armhf-sysroot.sh)"
libnode="$(ls "$sysroot"/usr/lib/arm-linux-gnueabihf/libnode.so.* | head -n 1)"
node_include="$(node -p "require('path').resolve(process.execPath, '../../include/node')")"
cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DCMAKE_BUILD_TYPE=Release \
  -DTARVEX_BUILD_TESTS=ON -DNODE_INCLUDE_DIR="$node_include" -DTARVEX_NODE_LIBRARY="$libnode" "$@" >/dev/null
cmake --build build-armhf --parallel "$(nproc)"
