#!/usr/bin/env bash
# Usage: scripts/pack.sh [DEST]
#        scripts/pack.sh --stage-only DIR
# Builds what the npm package needs (every row of scripts/targets.txt: x64,
# armhf and arm64), lays it out in a staging folder and packs it into DEST
# (default .), together with the Node-RED nodes of node-red/. The path of the
# Node-RED tarball is printed first, the main package's tarball's path last.
#
# --stage-only lays DIR out as the package would hold it, from the host's
# build already made ($TARVEX_PACK_HOST_BUILD, default build/), and stops:
# nothing is built or packed, and the other architectures are left out. The
# package test compares that with package.json's files.
#
# What is staged is package.json's `files`: each entry is copied from the
# tree, but prebuilds/ and standin/, which the builds make. Layout:
# prebuilds/<platform>-<arch>/ holds only the addon, named by the
# prebuildify convention; the stand-in library and daemon live in
# standin/<platform>-<arch>/, where the dynamic linker never looks for the
# addon's library, so a device's own library always wins.
set -euo pipefail
cd "$(dirname "$0")/.."
stage_only=false
if [ "${1:-}" = --stage-only ]; then
  stage_only=true
  [ $# -eq 2 ] || { echo "usage: $0 --stage-only DIR" >&2; exit 2; }
  shift
fi
no_systemd=-DTARVEX_SYSTEMD=OFF # the stand-in daemon from npm must run without libsystemd
built=(prebuilds standin)

# shellcheck source=scripts/lib/targets.sh
. scripts/lib/targets.sh
targets=()
for name in $(target_names); do
  load_target "$name"
  if [ -z "$target_qemu" ]; then # the host's own
    if $stage_only; then
      targets+=("$target_prebuild ${TARVEX_PACK_HOST_BUILD:-build} strip $target_addon")
      continue
    fi
    BUILD_DIR=build-pack scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_TESTS=OFF \
      "$no_systemd" >&2
    targets+=("$target_prebuild build-pack strip $target_addon")
  elif ! $stage_only; then
    scripts/build-cross.sh "$name" "$no_systemd" >&2
    targets+=("$target_prebuild build-$name $target_triplet-strip $target_addon")
  fi
done

if $stage_only; then
  stage="$(mkdir -p "$1" && cd "$1" && pwd)"
  [ -z "$(ls -A "$stage")" ] || { echo "$0: $stage is not empty" >&2; exit 2; }
else
  dest="$(mkdir -p "${1:-.}" && cd "${1:-.}" && pwd)"
  stage="$(mktemp -d /tmp/tarvex-pack-XXXXXX)"
  trap 'rm -rf "$stage"' EXIT
fi
mapfile -t files < <(node -p "require('./package.json').files.join('\n')")
cp package.json "$stage/"
for entry in "${files[@]}"; do
  entry="${entry%/}"
  [[ " ${built[*]} " == *" $entry "* ]] && continue
  # Where the package has it: lib/cli stays lib/cli.
  mkdir -p "$stage/$(dirname "$entry")"
  cp -r "$entry" "$stage/$entry"
done
for spec in "${targets[@]}"; do
  read -r platform dir strip addon <<<"$spec"
  mkdir -p "$stage/prebuilds/$platform" "$stage/standin/$platform"
  "$strip" --strip-debug -o "$stage/prebuilds/$platform/$addon" "$dir/tarvex.node"
  "$strip" --strip-debug -o "$stage/standin/$platform/libDUVA_IPC_NS_API.so" "$dir/libDUVA_IPC_NS_API.so"
  "$strip" --strip-all -o "$stage/standin/$platform/tarvexd" "$dir/tarvexd"
done
# npm leaves out an entry of `files` that is missing without a word.
for entry in "${files[@]}"; do
  [ -e "$stage/${entry%/}" ] || { echo "$0: package.json's files names $entry, which was not staged" >&2; exit 1; }
done
if $stage_only; then exit 0; fi

nodes="$(cd node-red && npm pack --silent --pack-destination "$dest" | tail -n 1)"
echo "$dest/$nodes"
name="$(cd "$stage" && npm pack --silent --pack-destination "$dest" | tail -n 1)"
echo "$dest/$name"
