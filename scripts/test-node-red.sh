#!/usr/bin/env bash
# Usage: scripts/test-node-red.sh [--e2e] [--packed] [--armhf] [--node-red VERSION]
# The Node-RED nodes in node-red/: their unit tests under
# node-red-node-test-helper against the simulator; with --e2e also a real
# Node-RED, headless on loopback, running each example flow, and its editor in
# headless Chromium. --packed (implies --e2e) gives that Node-RED the two
# tarballs of scripts/pack.sh, installed as a user would, instead of links to
# this checkout. --armhf runs only the example flows, from the tarballs, on
# Debian's armhf Node under qemu against the armhf daemon, as on a device
# without the driver's own library. --node-red VERSION runs it all on that
# Node-RED release (installed once into build/node-red-VERSION/) instead of
# the locked one.
set -euo pipefail
cd "$(dirname "$0")/.."

e2e=0
packed=0
armhf=0
version=
while [ $# -gt 0 ]; do
  case "$1" in
  --e2e) e2e=1 ;;
  --packed) e2e=1; packed=1 ;;
  --armhf) e2e=1; packed=1; armhf=1 ;;
  --node-red) version="$2"; shift ;;
  *) echo "usage: $0 [--e2e] [--packed] [--armhf] [--node-red VERSION]" >&2; exit 2 ;;
  esac
  shift
done

[ -f build/tarvex.node ] || scripts/build.sh >&2
# The browser test drives Debian's Chromium.
[ "$e2e" -eq 1 ] && scripts/setup.sh chromium

# Install scripts are not run, as for the root package. The lock file links
# the root package as node-red/node_modules/tarvex.
if [ ! -d node-red/node_modules/node-red ] || [ node-red/package-lock.json -nt node-red/node_modules/.package-lock.json ]; then
  (cd node-red && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

if [ -n "$version" ]; then
  dir="build/node-red-$version"
  if [ ! -f "$dir/node_modules/node-red/package.json" ]; then
    mkdir -p "$dir"
    echo '{"private":true}' >"$dir/package.json"
    (cd "$dir" && npm install --ignore-scripts --no-audit --no-fund --loglevel=error --no-save "node-red@$version")
  fi
  export TARVEX_NODE_RED
  TARVEX_NODE_RED="$(cd "$dir/node_modules/node-red" && pwd)"
fi
if [ "$packed" -eq 1 ]; then
  rm -rf build/node-red-packed
  mapfile -t tarballs < <(scripts/pack.sh build/node-red-packed | tail -n 2)
  export TARVEX_NODE_RED_TARBALLS="${tarballs[0]}:${tarballs[1]}"
  echo "== from the tarballs ${tarballs[*]}"
fi
echo "== Node-RED nodes on Node-RED $(node -p "require('${TARVEX_NODE_RED:-./node-red/node_modules/node-red}/package.json').version")"

tests=(node-red/test/*.test.js)
[ "$e2e" -eq 1 ] && tests+=(node-red/test/e2e/*.test.js)
if [ "$armhf" -eq 1 ]; then
  scripts/setup.sh qemu-user
  # shellcheck source=scripts/lib/targets.sh
  . scripts/lib/targets.sh
  load_target armhf
  sysroot="$(scripts/sysroot.sh armhf)"
  [ -x build-armhf/tarvexd ] || scripts/build-cross.sh armhf >&2
  wrapper="$(mktemp -d /tmp/tarvex-nr-armhf-XXXXXX)"
  trap 'rm -rf "$wrapper"' EXIT
  # The simulator runs the armhf daemon through qemu.
  printf '#!/bin/sh\nexec %q %q "$@"\n' "$target_qemu" "$PWD/build-armhf/tarvexd" >"$wrapper/tarvexd"
  chmod +x "$wrapper/tarvexd"
  export QEMU_LD_PREFIX="$sysroot" QEMU_CPU="$target_cpu" TARVEXD="$wrapper/tarvexd" TARVEX_IPC_LIBRARY=stand-in
  export TARVEX_NODE="$target_qemu $sysroot/usr/bin/node"
  echo "== Node-RED on $($TARVEX_NODE -p 'process.version + " " + process.arch') under $target_qemu"
  tests=(node-red/test/e2e/flows.test.js)
fi
# One file at a time: the end-to-end files each start a Node-RED and a browser.
# Each test and file is bounded as the main suite's are.
# shellcheck source=scripts/lib/js-bounds.sh
. scripts/lib/js-bounds.sh
readarray -t options < <(js_bound_options node)
node "${options[@]}" --test --test-reporter=spec --test-concurrency=1 \
  "--test-timeout=$((TARVEX_FILE_TIMEOUT * 1000))" "${tests[@]}"
