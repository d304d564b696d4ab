#!/usr/bin/env bash
# Installs the packed tarball into a new project with npm and uses it there
# against tarvexd: on x64, and on armhf under qemu-arm when a sysroot is given
# (TARVEX_ARMHF_SYSROOT).
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d /tmp/tarvex-package-XXXXXX)"
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

tarball="$(scripts/pack.sh "$work")"
echo "packed $(basename "$tarball"):"
tar -tzf "$tarball" | grep prebuilds/ | sed 's/^/  /'
mkdir "$work/app"
(cd "$work/app" && npm init -y >/dev/null && npm install --no-audit --no-fund --loglevel=error "$tarball")

socket="$work/IPC_NS_Socket.uds"
mkfifo "$work/ready"
build/tarvexd --socket "$socket" --quiet >"$work/ready" &
daemon_pid=$!
timeout 10 grep -q -m1 "listening on" <"$work/ready"

use='const { TarvexInterface } = require("tarvex");
  const t = new TarvexInterface(); t.start(process.argv[1]);
  t.write("greeting", "hallo " + process.arch); console.log(t.read("greeting")); t.stop();'
run() { (cd "$work/app" && env -u TARVEX_ADDON "$@" -e "$use" "$socket"); }

got="$(run node)"
[ "$got" = "hallo x64" ] || { echo "x64: got '$got'" >&2; exit 1; }
echo "ok: the installed package works on x64"
if [ -n "${TARVEX_ARMHF_SYSROOT:-}" ]; then
  got="$(QEMU_CPU=cortex-a7 QEMU_LD_PREFIX="$TARVEX_ARMHF_SYSROOT" run qemu-arm "$TARVEX_ARMHF_SYSROOT/usr/bin/node")"
  [ "$got" = "hallo arm" ] || { echo "armhf: got '$got'" >&2; exit 1; }
  echo "ok: the installed package works on armhf under qemu-arm"
fi
