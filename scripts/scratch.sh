# Sourced by the package and device tests: a scratch folder in $work, the
# PIDs of what the test starts in $pids (each ended by its PID on exit, then
# the folder removed), fail/ok for their reports, and start_listening.
# $1: the folder's prefix.
work="$(mktemp -d "/tmp/$1-XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

# Starts `"$@"` in $app (here when unset) with its output to file $1, and waits
# (bounded) until it listens.
start_listening() {
  local log=$1
  shift
  (cd "${app:-.}" && exec "$@") >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q "listening on" "$log" && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || fail "$* exited: $(cat "$log")"
    sleep 0.1
  done
  fail "$* did not start listening: $(cat "$log")"
}
