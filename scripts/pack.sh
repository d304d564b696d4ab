#!/usr/bin/env bash
# Usage: scripts/pack.sh [DEST]
# Builds what the npm package needs (every row of scripts/targets.txt: x64,
# armhf and arm64), lays it out in a staging folder and packs it into DEST
# (default .), together with the Node-RED nodes of node-red/. The path of the
# Node-RED tarball is printed first, the main package's tarball's path last.
#
# Layout: prebuilds/<platform>-<arch>/ holds only the addon, named by the
# prebuildify convention; the stand-in library and daemon live in
# standin/<platform>-<arch>/, where the dynamic linker never looks for the
# addon's library, so a device's own library always wins.
set -euo pipefail
cd "$(dirname "$0")/.."
dest="$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)"
no_systemd=-DTARVEX_SYSTEMD=OFF # the stand-in daemon from npm must run without libsystemd

# shellcheck source=scripts/targets.sh
. scripts/targets.sh
targets=()
for name in $(target_names); do
  load_target "$name"
  if [ -z "$target_qemu" ]; then # the host's own
    BUILD_DIR=build-pack scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_TESTS=OFF \
      "$no_systemd" >&2
    targets+=("$target_prebuild build-pack strip $target_addon")
  else
    scripts/build-cross.sh "$name" "$no_systemd" >&2
    targets+=("$target_prebuild build-$name $target_triplet-strip $target_addon")
  fi
done

stage="$(mktemp -d /tmp/tarvex-pack-XXXXXX)"
trap 'rm -rf "$stage"' EXIT
cp -r package.json LICENSE README.md bin docs lib "$stage/"
for spec in "${targets[@]}"; do
  read -r platform dir strip addon <<<"$spec"
  mkdir -p "$stage/prebuilds/$platform" "$stage/standin/$platform"
  "$strip" --strip-debug -o "$stage/prebuilds/$platform/$addon" "$dir/tarvex.node"
  "$strip" --strip-debug -o "$stage/standin/$platform/libDUVA_IPC_NS_API.so" "$dir/libDUVA_IPC_NS_API.so"
  "$strip" --strip-all -o "$stage/standin/$platform/tarvexd" "$dir/tarvexd"
done
nodes="$(cd node-red && npm pack --silent --pack-destination "$dest" | tail -n 1)"
echo "$dest/$nodes"
name="$(cd "$stage" && npm pack --silent --pack-destination "$dest" | tail -n 1)"
echo "$dest/$name"
