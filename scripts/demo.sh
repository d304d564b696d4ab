#!/usr/bin/env bash
# The main job: builds, starts tarvexd on a temporary socket with example
# variables, and runs the example JavaScript service against it. Halfway
# through, the daemon is restarted, and the service reconnects by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
# shellcheck source=scripts/lib/listening.sh
. scripts/lib/listening.sh

work="$(mktemp -d /tmp/tarvex-demo-XXXXXX)"
socket="$work/IPC_NS_Socket.uds"
daemon_pid=""
service_pid=""
stop_daemon() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  fi
}
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
  stop_daemon
  rm -rf "$work"
}
trap cleanup EXIT

start_daemon() {
  build/tarvexd --socket "$socket" --vars examples/vars.json --quiet >"$work/tarvexd.out" &
  daemon_pid=$!
  if ! wait_listening "$work/tarvexd.out" "$daemon_pid"; then
    echo "tarvexd did not start: $(cat "$work/tarvexd.out")" >&2
    exit 1
  fi
  echo "[demo] tarvexd (pid $daemon_pid) is listening on $socket"
}

start_daemon
node examples/service.js "$socket" --rounds 12 --interval 150 &
service_pid=$!
sleep 0.8
echo "[demo] restarting tarvexd"
stop_daemon
sleep 0.3
start_daemon
wait "$service_pid"
service_pid=""
echo "[demo] the service finished"
