# Sourced by the package and device tests: a scratch folder in $work, the
# PIDs of what the test starts in $pids (each ended by its PID on exit, then
# the folder removed; end_started ends them alone, for a subshell that
# started its own), fail/ok for their reports, and start_listening.
# $1: the folder's prefix.
# shellcheck source=scripts/lib/listening.sh
. "$(dirname "${BASH_SOURCE[0]}")/listening.sh"
work="$(mktemp -d "/tmp/$1-XXXXXX")"
pids=()
end_started() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
cleanup() {
  end_started
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

# Starts `"$@"` in $app (here when unset) with its output to file $1, and waits
# (bounded) until it listens.
start_listening() {
  local log=$1 status=0
  shift
  (cd "${app:-.}" && exec "$@") >"$log" 2>&1 &
  pids+=($!)
  wait_listening "$log" "${pids[-1]}" || status=$?
  [ "$status" != 2 ] || fail "$* exited: $(cat "$log")"
  [ "$status" = 0 ] || fail "$* did not start listening: $(cat "$log")"
}
