#!/usr/bin/env bash
# Makes the npm package: prebuilds/linux-x64/ and prebuilds/linux-arm/ each
# hold tarvex.node and, beside it, the stand-in libDUVA_IPC_NS_API.so. Expects
# build/ and build-armhf/ to be built; prints the tarball's path.
set -euo pipefail
cd "$(dirname "$0")/.."
rm -rf prebuilds
for spec in "linux-x64 build strip" "linux-arm build-armhf arm-linux-gnueabihf-strip"; do
  read -r platform dir strip <<<"$spec"
  mkdir -p "prebuilds/$platform"
  for f in tarvex.node libDUVA_IPC_NS_API.so; do
    [ -f "$dir/$f" ] || { echo "missing $dir/$f: build it first" >&2; exit 1; }
    "$strip" --strip-debug -o "prebuilds/$platform/$f" "$dir/$f"
  done
done
npm pack --silent --pack-destination "${1:-.}" | tail -n 1 | sed "s|^|${1:-.}/|"
