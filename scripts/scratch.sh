# Sourced by the package and device tests: a scratch folder in $work, the
# PIDs of what the test starts in $pids (each ended by its PID on exit, then
# the folder removed), and fail/ok for their reports. $1: the folder's prefix.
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
