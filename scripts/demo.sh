#!/usr/bin/env bash
# The main job: builds, starts tarvexd on a temporary socket with example
# variables, runs the example against it, and stops the daemon again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh

work="$(mktemp -d /tmp/tarvex-demo-XXXXXX)"
socket="$work/IPC_NS_Socket.uds"
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/ready"
build/tarvexd --socket "$socket" --vars examples/vars.json >"$work/ready" &
daemon_pid=$!
# Wait (bounded) for the daemon's listening line.
if ! timeout 10 grep -q -m1 "listening on" <"$work/ready"; then
  echo "tarvexd did not start" >&2
  exit 1
fi
echo "tarvexd (pid $daemon_pid) is listening on $socket"
build/examples/example_client "$socket"
